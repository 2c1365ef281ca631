'use strict';
// The two Node.js consumers of the comparison, each used the way its users receive lines:
//   serialport: npm's serialport with its ReadlineParser piped from the port, 'data' per line;
//               writes are port.write calls (installed by ./run bench into a scratch folder,
//               found through NODE_PATH);
//   corvane:    this project's package (js/), its read callback on Node's main thread; writes are
//               usb.write promises.
//
//   node node_consumer.js serialport|corvane MODE PORT [NUMBERS...]
//
// It speaks the conversation of the C++ consumers (consumer.h): opens the port, prints "ready",
// waits for "go", runs the figure, prints one "result key=value ..." line and ends. CPU time and
// context switches are those of the whole process (getrusage RUSAGE_SELF, through
// process.resourceUsage), the peak resident set its maxRSS (VmHWM).

const ECHO_LINE = '0123456789abcde\n';

function usage() {
  const r = process.resourceUsage();
  return {
    cpu: (r.userCPUTime + r.systemCPUTime) / 1e6,
    switches: r.voluntaryContextSwitches + r.involuntaryContextSwitches,
  };
}

const now = () => Number(process.hrtime.bigint()) / 1e9;
const peakRssKib = () => process.resourceUsage().maxRSS;

function result(values) {
  const keys = Object.keys(values).sort();
  const text = keys.map((k) => `${k}=${Number(values[k])}`);
  process.stdout.write(`result ${text.join(' ')}\n`);
}

function readyAndWaitForGo() {
  process.stdout.write('ready\n');
  return new Promise((resolve, reject) => {
    let text = '';
    const onData = (chunk) => {
      text += chunk;
      if (!text.includes('\n')) return;
      process.stdin.off('data', onData);
      process.stdin.pause();
      if (text.startsWith('go')) resolve();
      else reject(new Error('the driver did not say go'));
    };
    process.stdin.setEncoding('utf8').on('data', onData);
  });
}

function percentile(samples, p) {
  if (samples.length === 0) return -1;
  samples.sort((a, b) => a - b);
  return samples[Math.min(Math.floor((p / 100) * samples.length), samples.length - 1)];
}

// ---- The two ports, behind one shape: open(), onLine(fn), write(text) -> Promise, close() ----

async function serialportPort(path) {
  const { SerialPort, ReadlineParser } = require('serialport');
  const port = new SerialPort({ path, baudRate: 115200, autoOpen: false });
  await new Promise((resolve, reject) => port.open((e) => (e ? reject(e) : resolve())));
  await new Promise((resolve, reject) => port.flush((e) => (e ? reject(e) : resolve())));
  const parser = port.pipe(new ReadlineParser({ delimiter: '\n' }));
  return {
    onLine: (fn) => parser.on('data', fn),
    write: (text) => new Promise((resolve, reject) =>
      port.write(`${text}\n`, (e) => (e ? reject(e) : resolve(true)))),
    close: () => new Promise((resolve) => port.close(() => resolve())),
  };
}

async function corvanePort(path) {
  const { USB } = require(process.env.CORVANE_NODE_PACKAGE);
  const usb = USB.current;
  const devices = await usb.getDeviceList();
  const device = [...devices.values()].find((d) => d && d.id === path);
  if (!device) throw new Error(`the port is not in the device map: ${path}`);
  const connected = await usb.connectToDevice(device);
  if (!connected.ok) throw new Error(`cannot connect: ${connected.payload}`);
  return {
    onLine: (fn) => usb.registerReadCallback(fn),
    write: (text) => usb.write(text).then((r) => r.ok),
    close: async () => { usb.disconnectDevice(); },
  };
}

// ---- The figures ---------------------------------------------------------------------------

async function lines(port, length, target, cap) {
  let count = 0;
  let bad = 0;
  let rss10k = -1;
  let first = 0;
  let firstCpu = 0;
  let last = 0;
  let lastCpu = 0;
  let finish;
  const done = new Promise((resolve) => { finish = resolve; });
  port.onLine((line) => {
    if (count === 0) {
      first = now();
      firstCpu = usage().cpu;
    }
    bad += line.length + 1 !== length;
    if (++count === 10000) rss10k = peakRssKib();
    if (count === target) {
      last = now();
      lastCpu = usage().cpu;
      finish();
    }
  });
  await readyAndWaitForGo();
  const timer = setTimeout(finish, cap * 1000);
  await done;
  clearTimeout(timer);
  if (count < target) {
    last = now();
    lastCpu = usage().cpu;
  }
  result({ lines: count, seconds: count > 0 ? last - first : 0, cpu: lastCpu - firstCpu,
    capped: count < target ? 1 : 0, bad, rss_10k: rss10k, rss_end: peakRssKib() });
}

async function echo(port, target, cap) {
  const expected = ECHO_LINE.slice(0, -1);
  let arrived = null;
  let bad = 0;
  port.onLine((line) => {
    bad += line !== expected;
    const back = arrived;
    arrived = null;
    if (back) back(now());
  });
  await readyAndWaitForGo();
  let capped = false;
  const timer = setTimeout(() => {
    capped = true;
    if (arrived) arrived(null);
  }, cap * 1000);
  const latencies = [];
  let failed = 0;
  while (latencies.length < target && !capped) {
    const back = new Promise((resolve) => { arrived = resolve; });
    const sent = now();
    const written = port.write(expected);
    const at = await back;
    if (at !== null) latencies.push((at - sent) * 1e6);
    // The write has finished by the time its echo is back; waiting keeps one in flight.
    failed += !(await written);
  }
  clearTimeout(timer);
  result({ count: latencies.length, capped: latencies.length < target ? 1 : 0, bad: bad + failed,
    p50_us: percentile(latencies, 50), p99_us: percentile(latencies, 99) });
}

// Writes `target` lines keeping up to `window` writes outstanding.
async function write(port, target, window, cap) {
  port.onLine(() => {});
  await readyAndWaitForGo();
  const start = now();
  const deadline = start + cap;
  let issued = 0;
  let completed = 0;
  let failed = 0;
  await new Promise((resolve) => {
    const issue = () => {
      while (issued - completed < window && issued < target && now() < deadline) {
        ++issued;
        port.write(ECHO_LINE.slice(0, -1)).then((ok) => {
          failed += !ok;
          ++completed;
          if (completed === issued && (issued === target || now() >= deadline)) resolve();
          else issue();
        }, () => {
          ++failed;
          ++completed;
          issue();
        });
      }
    };
    issue();
  });
  result({ lines: completed, seconds: now() - start, capped: completed < target ? 1 : 0, failed });
}

async function idle(port, seconds) {
  let received = 0;
  port.onLine(() => { ++received; });
  await readyAndWaitForGo();
  const before = usage();
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  const after = usage();
  result({ cpu: after.cpu - before.cpu, switches: after.switches - before.switches, received });
}

const MODES = { lines: [lines, 3], echo: [echo, 2], write: [write, 3], idle: [idle, 1] };
const OPENERS = { serialport: serialportPort, corvane: corvanePort };

async function main() {
  const [flavour, mode, path, ...rest] = process.argv.slice(2);
  const numbers = rest.map(Number);
  if (!OPENERS[flavour] || !MODES[mode] || MODES[mode][1] !== numbers.length || !path) {
    throw new Error('usage: node_consumer.js serialport|corvane lines|echo|write|idle PORT NUMBERS...');
  }
  const port = await OPENERS[flavour](path);
  await MODES[mode][0](port, ...numbers);
  await port.close();
}

main().then(() => process.exit(0), (error) => {
  process.stderr.write(`${process.argv[2]} consumer: ${error.message}\n`);
  process.exit(1);
});
