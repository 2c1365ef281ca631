'use strict';
// The package as a script sees it: the library loaded by the addon and driven through its
// binary interface, against real ptys and virtual boards.

const { test } = require('node:test');
const assert = require('node:assert/strict');

const { PACKAGE, Pty, Board, eventually } = require('./support');
const { USB, Result, Status, Device, CorvaneError } = require(PACKAGE);

const OK = Status.Success;
const ERROR = Status.Error;

/** An independent instance, released when the test ends. */
function instance(t) {
  const usb = new USB();
  t.after(() => usb.release());
  return usb;
}

async function pty(t) {
  const p = await Pty.open();
  t.after(() => p.close());
  return p;
}

async function board(t, options) {
  const b = await Board.start(undefined, options);
  t.after(() => b.unplug());
  return b;
}

function answer(result) {
  assert.ok(result instanceof Result, `${result} is a Result`);
  return [result.status, result.payload];
}

test('the listing is a Map from key to device records with id, name and properties', async (t) => {
  const usb = instance(t);
  const p = await pty(t);
  const b = await board(t);
  const devices = await usb.getDeviceList();
  assert.ok(devices instanceof Map);
  assert.ok(devices.has(p.key), `${p.key} in ${[...devices.keys()]}`);
  const device = devices.get(p.key);
  assert.ok(device instanceof Device);
  assert.equal(device.id, p.link);
  assert.equal(device.properties.DeviceNode, p.slave);
  assert.ok(Object.isFrozen(device.properties));
  const boards = [...devices.values()].filter((d) => d.id === b.id);
  assert.equal(boards.length, 1);
  assert.equal(typeof boards[0].name, 'string');
  assert.ok(boards[0].name.length > 0);
});

test('the shared instance is one object, and independent ones are not it', (t) => {
  assert.equal(USB.current, USB.current);
  const own = instance(t);
  assert.notEqual(own, USB.current);
});

test('every answer text as JavaScript sees it', async (t) => {
  const usb = instance(t);
  const p = await pty(t);
  await usb.getDeviceList();
  const steps = [
    ['register', () => usb.registerReadCallback(() => {}), OK, 'Registered'],
    ['remove', () => usb.removeReadCallback(), OK, 'Read callback was removed'],
    ['register null', () => usb.registerReadCallback(null), OK, 'Registered'],
    ['disconnect idle', () => usb.disconnectDevice(), ERROR, 'Device was not connected'],
    ['write idle', () => usb.write('x'), ERROR, 'Device is not connected'],
    ['connect', () => usb.connectToDevice(p.key), OK, 'Connected'],
    ['connect again', () => usb.connectToDevice(p.key), ERROR, 'Other device is open.'],
    ['write', () => usb.write('abc'), OK, '3 bytes written'],
    ['disconnect', () => usb.disconnectDevice(), OK, 'Device has been disconnencted'],
    ['disconnect twice', () => usb.disconnectDevice(), ERROR, 'Device was not connected'],
  ];
  for (const [name, step, status, payload] of steps) {
    const result = await step();
    assert.deepEqual(answer(result), [status, payload], name);
    assert.equal(result.ok, status === OK, name);
  }

  // A key no listing has is attempted as no device: the component's own Error answer.
  const unknown = await usb.connectToDevice('Port: /dev/nothing-here');
  assert.equal(unknown.status, ERROR);
  assert.ok(unknown.payload.length > 0);

  // A port another instance holds is refused with its Id.
  const other = instance(t);
  const devices = await other.getDeviceList();
  assert.equal((await other.connectToDevice(devices.get(p.key))).payload, 'Connected');
  assert.deepEqual(answer(await usb.connectToDevice(p.key)),
    [ERROR, `Unknown error, possibly opened by another app : ${p.link}`]);
  assert.ok(other.disconnectDevice().ok);
});

test('wrong argument types reject or throw TypeError', async (t) => {
  const usb = instance(t);
  for (const bad of [undefined, null, 42, {}, ['Port: x']]) {
    await assert.rejects(usb.connectToDevice(bad), TypeError, `connectToDevice(${bad})`);
  }
  for (const bad of [undefined, null, 42, Buffer.from('x'), { toString: () => 'x' }]) {
    await assert.rejects(usb.write(bad), TypeError, `write(${bad})`);
  }
  for (const bad of [42, 'print', {}]) {
    assert.throws(() => usb.registerReadCallback(bad), TypeError);
    assert.throws(() => usb.registerDeviceRemovedCallback(bad), TypeError);
  }
});

test('bytes written are checked at the pty', async (t) => {
  const usb = instance(t);
  const p = await pty(t);
  await usb.getDeviceList();
  assert.ok((await usb.connectToDevice(p.key)).ok);
  const cases = [
    ['abc', '61 62 63 0a', 3],
    ['', '0a', 0],
    ['é', 'c3 a9 0a', 1],
    ['😀', 'f0 9f 98 80 0a', 2],
    ['two\nlines', '74 77 6f 0a 6c 69 6e 65 73 0a', 9],
    ['\ud800', 'ef bf bd 0a', 1],
  ];
  for (const [text, hex, count] of cases) {
    const result = await usb.write(text);
    assert.deepEqual(answer(result), [OK, `${count} bytes written`], JSON.stringify(text));
    const expected = Buffer.from(hex.replace(/ /g, ''), 'hex');
    assert.equal((await p.take(expected.length)).toString('hex'), expected.toString('hex'),
      JSON.stringify(text));
  }
});

test('lines arrive in order from the event loop, never inside running code', async (t) => {
  const usb = instance(t);
  const p = await pty(t);
  const lines = [];
  let running = false;
  let interleaved = 0;
  usb.registerReadCallback((line) => {
    interleaved += running;
    lines.push(line);
  });
  await usb.getDeviceList();
  assert.ok((await usb.connectToDevice(p.key)).ok);
  const sent = Array.from({ length: 2000 }, (_, i) => `line ${i}`);
  // Sent while this code runs: the callback runs only once it has returned to the loop.
  running = true;
  p.send(`${sent.slice(0, 1000).join('\n')}\n`);
  const until = Date.now() + 50;
  while (Date.now() < until) {
    // This thread is busy; lines wait for the loop.
  }
  running = false;
  p.send(`${sent.slice(1000).join('\n')}\n`);
  await eventually(() => lines.length === sent.length, 'every line');
  assert.deepEqual(lines, sent);
  assert.equal(interleaved, 0);
});

test('each received byte is one character of the line', async (t) => {
  const usb = instance(t);
  const p = await pty(t);
  const lines = [];
  usb.registerReadCallback((line) => lines.push(line));
  await usb.getDeviceList();
  assert.ok((await usb.connectToDevice(p.key)).ok);
  const bytes = Buffer.from([0x41, 0xc3, 0xa9, 0xff, 0x80, 0x7f, 0x0a]);
  p.send(bytes);
  await eventually(() => lines.length === 1, 'the line');
  assert.equal(lines[0], 'A\u00c3\u00a9\u00ff\u0080\u007f');
  assert.deepEqual(USB.receivedBytes(lines[0]), bytes.subarray(0, 6));
});

test('the unplug reaches the removal callback, and the instance is disconnected', async (t) => {
  const usb = instance(t);
  const b = await board(t, ['--period', '0']);
  const devices = await usb.getDeviceList();
  const key = [...devices].find(([, d]) => d.id === b.id)[0];
  let removed = 0;
  usb.registerDeviceRemovedCallback(() => { removed += 1; });
  assert.ok((await usb.connectToDevice(key)).ok);
  await b.unplug();
  await eventually(() => removed === 1, 'the removal notice');
  assert.deepEqual(answer(await usb.write('late')), [ERROR, 'Device is not connected']);
  assert.deepEqual(answer(usb.disconnectDevice()), [ERROR, 'Device was not connected']);
});

test('a callback that throws is reported as a warning and the lines keep coming', async (t) => {
  const usb = instance(t);
  const p = await pty(t);
  const warnings = [];
  const onWarning = (warning) => warnings.push(warning);
  process.on('warning', onWarning);
  t.after(() => process.off('warning', onWarning));
  const lines = [];
  usb.registerReadCallback((line) => {
    lines.push(line);
    if (line === 'bad') throw new RangeError("the host's own fault");
  });
  await usb.getDeviceList();
  assert.ok((await usb.connectToDevice(p.key)).ok);
  p.send('bad\ngood\n');
  await eventually(() => lines.length === 2, 'both lines');
  p.send('bad\nlater\n');
  await eventually(() => lines.length === 4, 'the lines after the failure');
  assert.deepEqual(lines, ['bad', 'good', 'bad', 'later']);
  await eventually(() => warnings.length === 2, 'two warnings');
  for (const warning of warnings) {
    assert.equal(warning.name, 'CorvaneWarning');
    assert.equal(warning.code, 'CORVANE_CALLBACK_THREW');
    assert.match(warning.message, /the host's own fault/);
  }
});

test('a callback that disconnects gets no more lines of the same delivery', async (t) => {
  const usb = instance(t);
  const p = await pty(t);
  const lines = [];
  usb.registerReadCallback((line) => {
    lines.push(line);
    usb.disconnectDevice();
  });
  await usb.getDeviceList();
  assert.ok((await usb.connectToDevice(p.key)).ok);
  p.send('one\ntwo\nthree\n');
  // The lines of one delivery are handed over in one synchronous call: once the first is seen,
  // the rest of its delivery has been handed over too (and dropped).
  await eventually(() => lines.length >= 1, 'the first line');
  assert.deepEqual(lines, ['one']);
});

test('a disconnection that finds nothing connected leaves the read callback registered', async (t) => {
  const usb = instance(t);
  const p = await pty(t);
  const lines = [];
  usb.registerReadCallback((line) => lines.push(line));
  assert.deepEqual(answer(usb.disconnectDevice()), [ERROR, 'Device was not connected']);
  await usb.getDeviceList();
  assert.ok((await usb.connectToDevice(p.key)).ok);
  p.send('still registered\n');
  await eventually(() => lines.length === 1, 'the line');
  assert.deepEqual(lines, ['still registered']);
});

test('a released instance frees its port, and is not used after', async (t) => {
  const p = await pty(t);
  const first = new USB();
  const devices = await first.getDeviceList();
  assert.ok((await first.connectToDevice(devices.get(p.key))).ok);
  first.release();
  assert.throws(() => first.disconnectDevice(), /released/);
  await assert.rejects(first.write('x'), /released/);
  const second = instance(t);
  assert.deepEqual(answer(await second.connectToDevice(devices.get(p.key))), [OK, 'Connected']);
  assert.ok(second.disconnectDevice().ok);
});

test('a failure of the component is a CorvaneError with its code and message', () => {
  const error = new CorvaneError(-2147024891, 'Access is denied.');
  assert.ok(error instanceof Error);
  assert.equal(error.code, '0x80070005');
  assert.equal(error.hresult, -2147024891);
  assert.equal(error.message, 'Access is denied.');
});
