#!/usr/bin/env node
'use strict';
// npx corvane list [--json]: the serial ports present, as `corvane list` prints them.

const KEY_PREFIX = 'Port: ';
const EXIT_OK = 0;
const EXIT_FAILURE = 1;
const EXIT_USAGE = 2;
const USAGE = 'usage: corvane list [--json]\n';

function report(message) {
  process.stderr.write(`corvane: ${message}\n`);
}

function jsonString(text) {
  const escapes = { '"': '\\"', '\\': '\\\\', '\n': '\\n', '\r': '\\r', '\t': '\\t' };
  let out = '"';
  for (const c of text) {
    if (escapes[c] !== undefined) {
      out += escapes[c];
    } else if (c.codePointAt(0) < 0x20) {
      out += `\\u${c.codePointAt(0).toString(16).padStart(4, '0')}`;
    } else {
      out += c;
    }
  }
  return `${out}"`;
}

// Columns two spaces apart, each as wide as its widest cell in characters; the last unpadded.
function formatTable(rows) {
  const width = (cell) => [...cell].length;
  const widths = rows[0].map((_, i) => Math.max(...rows.map((row) => width(row[i]))));
  return rows.map((row) => row.map((cell, i) =>
    (i === row.length - 1 ? cell : cell + ' '.repeat(widths[i] - width(cell) + 2))).join('') + '\n')
    .join('');
}

async function ports() {
  const { USB } = require('..');
  const devices = await USB.current.getDeviceList();
  return [...devices].map(([key, device]) =>
    ({ key, port: key.startsWith(KEY_PREFIX) ? key.slice(KEY_PREFIX.length) : key, device }));
}

async function list(asJson) {
  const found = await ports();
  if (asJson) {
    const fields = [['vendor_id', 'VendorId'], ['product_id', 'ProductId'],
      ['serial_number', 'SerialNumber'], ['manufacturer', 'Manufacturer'], ['product', 'Product']];
    const items = found.map(({ key, port, device }) => {
      let item = `{"key": ${jsonString(key)}, "port": ${jsonString(port)}, ` +
        `"id": ${jsonString(device ? device.id : '')}, "name": ${jsonString(device ? device.name : '')}`;
      for (const [field, property] of fields) {
        const value = device ? device.properties[property] : undefined;
        item += `, "${field}": ${value !== undefined ? jsonString(value) : 'null'}`;
      }
      return `${item}}`;
    });
    process.stdout.write(items.length === 0 ? '[]\n' : `[\n ${items.join(',\n ')}\n]\n`);
    return EXIT_OK;
  }
  const rows = [['KEY', 'ID', 'NAME', 'VID:PID', 'SERIAL']];
  for (const { key, device } of found) {
    const properties = device ? device.properties : {};
    const vendor = properties.VendorId ?? '';
    const product = properties.ProductId ?? '';
    rows.push([key, device ? device.id : '', device ? device.name : '',
      !vendor && !product ? '-' : `${vendor}:${product}`, properties.SerialNumber || '-']);
  }
  process.stdout.write(formatTable(rows));
  if (found.length === 0) {
    report('no serial port was found');
  }
  return EXIT_OK;
}

async function main(args) {
  if (args[0] !== 'list' || args.length > 2 || (args.length === 2 && args[1] !== '--json')) {
    process.stderr.write(USAGE);
    return EXIT_USAGE;
  }
  try {
    return await list(args[1] === '--json');
  } catch (error) {
    report(error.message);
    return EXIT_FAILURE;
  }
}

main(process.argv.slice(2)).then((status) => {
  process.exitCode = status;
});
