'use strict';
// Corvane for Node.js: the Corvane.USB component over its binary interface.
//
//   const { USB } = require('corvane');
//   const usb = USB.current;
//   usb.registerReadCallback((line) => console.log(line));
//   const devices = await usb.getDeviceList();          // Map: "Port: /dev/..." -> Device
//   await usb.connectToDevice(devices.keys().next().value);
//
// Lines and removal notices arrive on Node's main thread, from its own event loop: the addon
// watches the main view's wait handle there. Listing, connecting and writing answer promises; a
// failure of the component rejects with a CorvaneError that carries its code and message. The
// package runs on the main thread only: the main view, and with it every callback, belongs to it.

const { isMainThread } = require('node:worker_threads');

if (!isMainThread) {
  throw new Error("corvane runs on Node's main thread only: its read and removal callbacks are " +
                  "delivered there, from Node's own event loop. Load it in the main thread and " +
                  'post what a worker needs to it (worker.postMessage).');
}

const { addonPath, libraryPaths } = require('./libraries');

/** Corvane.Status. */
const Status = Object.freeze({ Error: 0, Success: 1 });

/** Corvane.Result: a status and the component's text, unchanged. */
class Result {
  constructor(status, payload) {
    this.status = status;
    this.payload = payload;
    Object.freeze(this);
  }

  /** Whether the status is Success. */
  get ok() {
    return this.status === Status.Success;
  }
}

/** A failure of the component: `hresult` is its code, `code` the same as 0xXXXXXXXX text. */
class CorvaneError extends Error {
  constructor(hresult, message) {
    const code = `0x${(hresult >>> 0).toString(16).toUpperCase().padStart(8, '0')}`;
    super(message || `the component failed with ${code}`);
    this.name = 'CorvaneError';
    this.code = code;
    this.hresult = hresult;
  }
}

const handleOf = Symbol('corvane.device');

/** A device record of the platform: its stable id, a name for people, its properties. */
class Device {
  constructor(id, name, properties, handle) {
    this.id = id;
    this.name = name;
    this.properties = Object.freeze(properties);
    Object.defineProperty(this, handleOf, { value: handle });
    Object.freeze(this);
  }
}

const native = require(addonPath());
native.init(...libraryPaths(),
  (status, payload) => new Result(status, payload),
  (hresult, message) => new CorvaneError(hresult, message),
  (id, name, properties, handle) => new Device(id, name, properties, handle));

function report(what, error) {
  const text = error instanceof Error ? error.stack : String(error);
  process.emitWarning(`the ${what} callback threw: ${text}`,
    { type: 'CorvaneWarning', code: 'CORVANE_CALLBACK_THREW' });
}

function checkCallback(fn, what) {
  if (fn !== null && fn !== undefined && typeof fn !== 'function') {
    throw new TypeError(`the ${what} callback must be a function, or null to clear it`);
  }
  return fn ?? null;
}

// Instances with a connection open: held here, so that one the script does not keep a
// reference to goes on receiving lines until it is disconnected.
const connected = new Set();
// The last listing of any instance: a key from it names a device for every instance.
let lastListing = new Map();
const sharedToken = Symbol('corvane.shared');
let shared = null;

/** Corvane.USB. `USB.current` is the shared instance; `new USB()` makes an independent one. */
class USB {
  #handle;
  #read = null;
  #removed = null;
  #devices = new Map();
  #dispatch = null;

  constructor(token) {
    this.#handle = token === sharedToken ? native.current() : native.create();
    // The removal notice is always taken, to know the connection has ended; the host's
    // function, when it registered one, is called from here. The component holds these
    // functions, so they reach the instance only through a weak reference: an instance the
    // script no longer holds, and that is not connected, can be collected (and releases its
    // port then).
    const weak = new WeakRef(this);
    native.registerRemoved(this.#handle, () => weak.deref()?.#onRemoved());
    this.#dispatch = USB.#lineDispatcher(weak);
  }

  /** The shared instance. */
  static get current() {
    shared ??= new USB(sharedToken);
    return shared;
  }

  static #lineDispatcher(weak) {
    // One call a delivery: the lines, each followed by a line feed, and their count.
    return (text, count) => {
      const usb = weak.deref();
      let start = 0;
      for (let i = 0; i < count && usb !== undefined; ++i) {
        const end = text.indexOf('\n', start);
        const line = text.slice(start, end);
        start = end + 1;
        // Read per line: the callback may disconnect, remove itself or register another.
        const fn = usb.#read;
        if (fn === null) {
          return;
        }
        try {
          fn(line);
        } catch (error) {
          report('read', error);
        }
      }
    };
  }

  #onRemoved() {
    this.#read = null;
    this.#setConnected(false);
    const fn = this.#removed;
    if (fn !== null) {
      try {
        fn();
      } catch (error) {
        report('device removed', error);
      }
    }
  }

  #setConnected(on) {
    if (on) {
      connected.add(this);
    } else {
      connected.delete(this);
    }
    native.setConnected(this.#handle, on);
  }

  /** Lists the serial devices: a Map from key ("Port: /dev/...") to Device. */
  async getDeviceList() {
    const devices = await native.getDeviceList(this.#handle);
    this.#devices = devices;
    lastListing = devices;
    return devices;
  }

  /** Connects to a device: its key in the last listing, or the Device itself. A key that no
   * listing has is attempted as no device, and answers the component's Error result. */
  async connectToDevice(device) {
    let handle = null;
    if (device instanceof Device) {
      handle = device[handleOf];
    } else if (typeof device === 'string') {
      const found = this.#devices.get(device) ?? lastListing.get(device);
      handle = found ? found[handleOf] : null;
    } else {
      throw new TypeError('connectToDevice takes a key of getDeviceList() or a Device');
    }
    const result = await native.connect(this.#handle, handle);
    if (result.ok) {
      this.#setConnected(true);
    }
    return result;
  }

  /** Sends one line: the text in UTF-8, then a line feed. */
  write(text) {
    // Not an async function: the addon's promise is answered as it is, without one more promise
    // and turn of the microtask queue for each line written.
    if (typeof text !== 'string') {
      return Promise.reject(new TypeError('write takes a string'));
    }
    try {
      return native.write(this.#handle, text);
    } catch (error) {
      return Promise.reject(error);
    }
  }

  /** Disconnects; the read callback is removed with the connection. With nothing connected it
   * answers an Error result and leaves the read callback registered. */
  disconnectDevice() {
    const result = native.disconnect(this.#handle);
    // With nothing connected nothing changes: a registered read callback stays.
    if (result.ok) {
      this.#read = null;
      this.#setConnected(false);
    }
    return result;
  }

  /** fn(line) is called on the main thread for every line received, in order; each character
   * of the line is one received byte (U+0000 to U+00FF), see USB.receivedBytes. */
  registerReadCallback(fn) {
    fn = checkCallback(fn, 'read');
    const result = native.registerRead(this.#handle, fn === null ? null : this.#dispatch);
    this.#read = result.ok ? fn : this.#read;
    return result;
  }

  removeReadCallback() {
    const result = native.removeRead(this.#handle);
    this.#read = null;
    return result;
  }

  /** fn() is called on the main thread when the connected device is unplugged. */
  registerDeviceRemovedCallback(fn) {
    this.#removed = checkCallback(fn, 'device removed');
  }

  /** Lets the instance go: its callbacks are cleared and its device disconnected now. Any
   * later call throws. */
  release() {
    connected.delete(this);
    native.release(this.#handle);
    if (shared === this) {
      shared = null;
    }
  }

  /** The bytes of a received line (each character is one byte). */
  static receivedBytes(line) {
    return Buffer.from(line, 'latin1');
  }

  static _handle(usb) {
    return usb.#handle;
  }
}

module.exports = {
  USB, Result, Status, Device, CorvaneError,
  // For the package's tests: what a leak check compares.
  _internals: {
    stats: native.stats,
    referenceCount: (usb) => native.referenceCount(USB._handle(usb)),
  },
};
