'use strict';
// The package in whole Node processes: a script ends by itself once nothing is connected or
// pending, a connection keeps it alive, a worker thread is told the package is the main
// thread's, and many connections leave nothing behind.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const v8 = require('node:v8');
const vm = require('node:vm');
const { Worker } = require('node:worker_threads');

const { PACKAGE, Pty, Board, eventually, run, ownFolder, lineReader } = require('./support');
const { USB, _internals } = require(PACKAGE);

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const load = `const { USB } = require(${JSON.stringify(PACKAGE)});`;

async function withFolder(t) {
  const own = ownFolder();
  const boards = [];
  t.after(async () => {
    for (const b of boards) await b.unplug();
    own.remove();
  });
  own.board = async (name, options = []) => {
    const b = await Board.start(name, options, own.folder);
    boards.push(b);
    return b;
  };
  return own;
}

test('a script ends by itself once it has disconnected, or when it only listed', async (t) => {
  const own = await withFolder(t);
  await own.board('example');
  const scripts = {
    'list only': `${load}
      USB.current.getDeviceList().then((devices) => console.log(devices.size));`,
    'connect, write, read a line, disconnect': `${load}
      const usb = USB.current;
      usb.registerReadCallback((line) => {
        console.log(line);
        console.log(usb.disconnectDevice().payload);
      });
      usb.getDeviceList()
        .then((devices) => usb.connectToDevice(devices.keys().next().value))
        .then(() => usb.write('id?'));`,
    'an independent instance, disconnected by its release': `${load}
      const usb = new USB();
      usb.registerReadCallback((line) => { console.log(line); usb.release(); });
      usb.getDeviceList()
        .then((devices) => usb.connectToDevice(devices.keys().next().value))
        .then(() => usb.write('ping'));`,
  };
  const expected = {
    'list only': '1\n',
    'connect, write, read a line, disconnect':
      'corvane-board example 0.1\nDevice has been disconnencted\n',
    'an independent instance, disconnected by its release': 'pong\n',
  };
  for (const [name, code] of Object.entries(scripts)) {
    const done = await run(process.execPath, ['-e', code], { env: own.env });
    assert.deepEqual([done.status, done.signal, done.stderr], [0, null, ''], name);
    assert.equal(done.stdout, expected[name], name);
  }
});

test('a connection keeps the script alive until the device is unplugged', async (t) => {
  const own = await withFolder(t);
  const b = await own.board('alive');
  const child = spawn(process.execPath, ['-e', `${load}
    const usb = USB.current;
    usb.registerDeviceRemovedCallback(() => console.log('removed'));
    usb.getDeviceList()
      .then((devices) => usb.connectToDevice(devices.keys().next().value))
      .then((result) => console.log(result.payload));`],
  { env: own.env, stdio: ['ignore', 'pipe', 'inherit'] });
  const ended = new Promise((resolve) => child.once('exit', (status) => resolve(status)));
  const next = lineReader(child.stdout);
  assert.equal(await next(), 'Connected');
  // Nothing is pending now: only the connection holds the loop. The notice of the unplug reaches
  // a process that is still there, which then ends by itself.
  await b.unplug();
  assert.equal(await next(), 'removed');
  assert.equal(await ended, 0);
});

test('a script that exits while connected and receiving ends cleanly', async (t) => {
  const own = await withFolder(t);
  await own.board('left', ['--period', '1']);
  const code = `${load}
    const usb = USB.current;
    const own = new USB();
    let count = 0;
    usb.registerReadCallback(() => { if (++count === 20) process.exit(0); });
    usb.getDeviceList()
      .then((devices) => usb.connectToDevice(devices.keys().next().value))
      .then(() => { usb.write('read'); own.write('x'); });`;
  for (let i = 0; i < 5; ++i) {
    const done = await run(process.execPath, ['-e', code], { env: own.env });
    assert.deepEqual([done.status, done.signal, done.stderr], [0, null, ''], `run ${i}`);
  }
});

test('a worker thread is told that the package belongs to the main thread', async () => {
  const worker = new Worker(`require(${JSON.stringify(PACKAGE)});`, { eval: true });
  const error = await new Promise((resolve) => worker.once('error', resolve));
  assert.match(error.message, /corvane runs on Node's main thread only/);
});

test('many connect and disconnect cycles leave no object, reference or hold behind', async (t) => {
  const p = await Pty.open();
  t.after(() => p.close());

  async function cycle() {
    const usb = new USB();
    const lines = [];
    assert.ok(usb.registerReadCallback((line) => lines.push(line)).ok);
    usb.registerDeviceRemovedCallback(() => {});
    const devices = await usb.getDeviceList();
    assert.equal((await usb.connectToDevice(devices.get(p.key))).payload, 'Connected');
    assert.ok(_internals.stats().keepsAlive);
    assert.ok((await usb.write('x')).ok);
    await p.take(2);
    p.send('line\n');
    await eventually(() => lines.length === 1, 'the line');
    assert.ok(usb.disconnectDevice().ok);
    // Once the component's work for it has ended, only this script holds the instance.
    await eventually(() => _internals.referenceCount(usb) === 1, 'the component lets go');
    usb.release();
  }

  async function settled() {
    // Collected objects' finalizers run from the loop, after a collection.
    for (let i = 0; i < 3; ++i) {
      gc();
      await new Promise((resolve) => setImmediate(resolve));
    }
    return _internals.stats();
  }

  await cycle();
  const before = await settled();
  for (let i = 0; i < 200; ++i) {
    await cycle();
  }
  let after;
  // Between two polls the loop runs the finalizers of what the collection found.
  await eventually(() => {
    gc();
    after = _internals.stats();
    return after.hostObjects === before.hostObjects && after.interfaces === before.interfaces;
  }, `host objects ${before.hostObjects}, interfaces ${before.interfaces} as before`);
  assert.deepEqual(after, { ...before, keepsAlive: false, holds: 0 });
});
