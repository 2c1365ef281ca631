'use strict';
// What the Node.js package's tests share: a private virtual ports folder (set before the package
// is loaded), ptys linked into it (tests/js/pty_port.py holds each master), virtual boards, and
// a wait for a condition within a generous deadline.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

process.env.CORVANE_SYSTEM_PORTS = 'off';
const PORTS = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-js-ports.'));
fs.chmodSync(PORTS, 0o700);
process.env.CORVANE_VIRTUAL_PORTS = PORTS;
process.on('exit', () => fs.rmSync(PORTS, { recursive: true, force: true }));

const SOURCE = process.env.CORVANE_TEST_SOURCE_DIR || path.join(__dirname, '..', '..');
const PACKAGE = path.join(SOURCE, 'js');
const BOARD = process.env.CORVANE_TEST_BOARD;
const CLI = process.env.CORVANE_TEST_CLI;
const SLOWDOWN = process.env.CORVANE_SANITIZER === '1' ? 4 : 1;
const DEADLINE_MS = 10000 * SLOWDOWN;

let names = 0;
function unique(prefix) {
  return `${prefix}${process.pid}-${++names}`;
}

/** Lines from a child's standard output, one promise a line. */
function lineReader(stream) {
  let buffered = '';
  const waiting = [];
  const lines = [];
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    buffered += chunk;
    let at;
    while ((at = buffered.indexOf('\n')) >= 0) {
      lines.push(buffered.slice(0, at));
      buffered = buffered.slice(at + 1);
    }
    while (waiting.length && lines.length) waiting.shift()(lines.shift());
  });
  return () => (lines.length ? Promise.resolve(lines.shift()) : new Promise((r) => waiting.push(r)));
}

/** A pty whose slave is linked into the ports folder; the test plays the device on its master. */
class Pty {
  static async open(name = unique('pty'), folder = PORTS) {
    const child = spawn('/usr/bin/python3', [path.join(__dirname, 'pty_port.py'), folder, name],
      { stdio: ['pipe', 'pipe', 'inherit'] });
    const pty = new Pty(child, path.join(folder, name));
    await pty.#ready;
    return pty;
  }

  #ready;
  #received = Buffer.alloc(0);
  #header = Buffer.alloc(0);

  constructor(child, link) {
    this.child = child;
    this.link = link;
    this.#ready = new Promise((resolve, reject) => {
      child.once('exit', () => reject(new Error('the pty helper ended')));
      child.stdout.on('data', (chunk) => {
        if (this.slave === undefined) {
          this.#header = Buffer.concat([this.#header, chunk]);
          const at = this.#header.indexOf(10);
          if (at < 0) return;
          this.slave = this.#header.subarray(0, at).toString().replace(/^ready /, '');
          this.key = `Port: ${this.slave}`;
          chunk = this.#header.subarray(at + 1);
          resolve();
        }
        this.#received = Buffer.concat([this.#received, chunk]);
      });
    });
  }

  /** Sends bytes as the device. */
  send(data) {
    this.child.stdin.write(data);
  }

  /** Takes the bytes the device received once there are at least `count` (within the deadline). */
  async take(count) {
    await eventually(() => this.#received.length >= count, `${count} bytes at the pty`);
    const out = this.#received.subarray(0, count);
    this.#received = this.#received.subarray(count);
    return Buffer.from(out);
  }

  /** Removes the entry and closes the pty. */
  async close() {
    if (this.child.exitCode === null) {
      const ended = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.stdin.end();
      await ended;
    }
  }
}

/** A corvane-board process serving a virtual board in the folder. */
class Board {
  static async start(name = unique('board'), options = [], folder = PORTS) {
    const child = spawn(BOARD, ['--dir', folder, '--name', name, '--period', '0', ...options],
      { stdio: ['ignore', 'pipe', 'ignore'] });
    const board = new Board(child, path.join(folder, name));
    const ready = await board.next();
    if (!ready) throw new Error('the virtual board did not start');
    return board;
  }

  constructor(child, id) {
    this.child = child;
    this.id = id;
    this.next = lineReader(child.stdout);
  }

  /** Unplugs the board: it removes its entry and closes its pty. */
  async unplug() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const ended = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.kill('SIGTERM');
      await ended;
    }
  }
}

/** Waits until predicate() holds; fails after the deadline, saying what was awaited. */
async function eventually(predicate, what, deadline = DEADLINE_MS) {
  const until = Date.now() + deadline;
  while (!predicate()) {
    if (Date.now() > until) throw new Error(`not within ${deadline} ms: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

/** Runs a program to its end: { status, stdout, stderr }. */
function run(command, args, options = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
    child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000 * SLOWDOWN);
    child.on('error', reject);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr });
    });
  });
}

/** A ports folder of its own, for a program the test runs; removed with remove(). */
function ownFolder() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-js-own.'));
  fs.chmodSync(folder, 0o700);
  return {
    folder,
    env: { ...process.env, CORVANE_VIRTUAL_PORTS: folder, CORVANE_SYSTEM_PORTS: 'off' },
    remove: () => fs.rmSync(folder, { recursive: true, force: true }),
  };
}

module.exports = {
  PORTS, SOURCE, PACKAGE, BOARD, CLI, DEADLINE_MS, Pty, Board, eventually, run, ownFolder,
  lineReader, unique,
};
