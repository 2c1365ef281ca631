'use strict';
// The package as users get it: the README's node -e examples run as written against a virtual
// board, and `npx corvane list` in a project that installed the package prints what
// `corvane list` prints.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { SOURCE, PACKAGE, CLI, Board, run, ownFolder, lineReader } = require('./support');

function readmeExamples() {
  const readme = fs.readFileSync(path.join(SOURCE, 'README.md'), 'utf8');
  const node = readme.slice(readme.indexOf('## Using Corvane from Node.js'));
  const section = node.slice(0, node.indexOf('\n## ', 1));
  return [...section.matchAll(/```sh\nnode -e '\n([^']*)'\n```/g)].map((m) => m[1]);
}

/** A folder where require("corvane") finds this package, as in a project that installed it. */
function modules(t) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-js-modules.'));
  fs.symlinkSync(PACKAGE, path.join(folder, 'corvane'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

async function folderWithBoard(t, options) {
  const own = ownFolder();
  const board = await Board.start('example', options, own.folder);
  t.after(async () => {
    await board.unplug();
    own.remove();
  });
  return { own, board };
}

test('the README has three node -e examples', () => {
  assert.equal(readmeExamples().length, 3);
});

test('the README examples that end by themselves print what they say', async (t) => {
  const { own } = await folderWithBoard(t);
  const env = { ...own.env, NODE_PATH: modules(t) };
  const [list, reply] = readmeExamples();
  const listed = await run(process.execPath, ['-e', list], { env });
  assert.deepEqual([listed.status, listed.stderr], [0, '']);
  assert.match(listed.stdout, new RegExp(`^Port: /dev/pts/\\d+ ${own.folder}/example example\\n$`));
  const replied = await run(process.execPath, ['-e', reply], { env });
  assert.deepEqual([replied.status, replied.stderr], [0, '']);
  assert.deepEqual(replied.stdout.split('\n'), ['Connected', '3 bytes written',
    'reply: corvane-board example 0.1', 'Device has been disconnencted', '']);
});

test('the README example that reads lines ends when the board is unplugged', async (t) => {
  const { own, board } = await folderWithBoard(t);
  const [, , reading] = readmeExamples();
  const child = spawn(process.execPath, ['-e', reading],
    { env: { ...own.env, NODE_PATH: modules(t) }, stdio: ['ignore', 'pipe', 'inherit'] });
  const ended = new Promise((resolve) => child.once('exit', resolve));
  const next = lineReader(child.stdout);
  assert.equal(await next(), 'Connected');
  assert.equal(await next(), '4 bytes written');
  assert.match(await next(), /^line: /);
  await board.unplug();
  let line;
  do {
    line = await next();
  } while (line.startsWith('line: '));
  assert.equal(line, 'unplugged');
  assert.equal(await ended, 0);
});

const npm = spawnSync('npm', ['--version'], { encoding: 'utf8' });
const withoutNpm = npm.status !== 0 && 'npm is not installed';

test('npx corvane list prints what corvane list prints', { skip: withoutNpm }, async (t) => {
  const project = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-js-project.'));
  t.after(() => fs.rmSync(project, { recursive: true, force: true }));
  fs.writeFileSync(path.join(project, 'package.json'), '{"name": "tool", "private": true}\n');
  // A package on disk is linked, not fetched: this works offline.
  const installed = await run('npm', ['install', '--offline', '--no-audit', '--no-fund',
    '--ignore-scripts', PACKAGE], { cwd: project });
  assert.equal(installed.status, 0, installed.stderr);
  const own = ownFolder();
  const boards = [];
  t.after(async () => {
    for (const b of boards) await b.unplug();
    own.remove();
  });
  const compare = async (options) => {
    const ours = await run('npx', ['--offline', 'corvane', 'list', ...options],
      { cwd: project, env: own.env });
    const theirs = await run(CLI, ['list', ...options], { env: own.env });
    assert.deepEqual([ours.status, ours.stdout, ours.stderr],
      [theirs.status, theirs.stdout, theirs.stderr], options.join(' '));
    return ours;
  };
  for (const options of [[], ['--json']]) await compare(options);
  boards.push(await Board.start('one', [], own.folder));
  boards.push(await Board.start('two-\u00e9', ['--mode', 'echo'], own.folder));
  for (const options of [[], ['--json']]) {
    const listed = await compare(options);
    assert.equal(listed.stdout.split('Port: /dev/').length - 1, 2);
  }
});
