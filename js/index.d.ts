// Corvane for Node.js: the Corvane.USB component over its binary interface.
//
// Read and removal callbacks run on Node's main thread, from its event loop. The package loads
// on the main thread only; a worker thread that requires it gets an Error saying so.

/** Corvane.Status. */
export declare const Status: Readonly<{ Error: 0; Success: 1 }>;
export type Status = (typeof Status)[keyof typeof Status];

/** Corvane.Result: a status and the component's text, unchanged ("Connected", "3 bytes written"). */
export declare class Result {
  readonly status: Status;
  readonly payload: string;
  /** Whether the status is Success. */
  readonly ok: boolean;
}

/** A failure of the component; promises reject with it, and methods throw it. */
export declare class CorvaneError extends Error {
  /** The failure's code as text: "0x80070005". */
  readonly code: string;
  /** The failure's code, a signed 32-bit HRESULT. */
  readonly hresult: number;
}

/** A device record of the platform. */
export declare class Device {
  /** Stable for the device: its /dev/serial/by-id link, its node, or a virtual port's path. */
  readonly id: string;
  /** A description for people: the product, or the node's name. */
  readonly name: string;
  /** What list tools show: VendorId, ProductId, SerialNumber, Manufacturer, Product, DeviceNode,
   * ByPath; an unknown one is absent. */
  readonly properties: Readonly<Record<string, string>>;
  private constructor();
}

/** Corvane.USB. */
export declare class USB {
  /** The shared instance: every read answers the same object. */
  static readonly current: USB;
  /** An independent instance; release() frees its port at once, else it is released when it is
   * collected (never while connected). */
  constructor();

  /** The serial devices: a Map from key ("Port: /dev/ttyUSB0") to Device (null for an entry
   * without a record). Listing opens every port for a moment. */
  getDeviceList(): Promise<Map<string, Device | null>>;
  /** Connects to a device by its key in the last listing, or to the Device itself; resolves with
   * "Connected", or an Error result saying why not. TypeError for any other argument. */
  connectToDevice(device: string | Device): Promise<Result>;
  /** Sends the text in UTF-8 and a line feed; resolves with "N bytes written" (N in UTF-16 code
   * units, as text.length counts them) or "Device is not connected". TypeError for a non-string. */
  write(text: string): Promise<Result>;
  /** Disconnects; the read callback goes with the connection. With nothing connected: an Error
   * result ("Device was not connected"), and the read callback stays registered. */
  disconnectDevice(): Result;
  /** fn(line) on the main thread for every line received, in order; null clears it. A function
   * that throws is reported as a process warning (CorvaneWarning) and the lines keep coming.
   * Each character of a line is one received byte: see USB.receivedBytes. */
  registerReadCallback(fn: ((line: string) => void) | null): Result;
  removeReadCallback(): Result;
  /** fn() on the main thread when the connected device is unplugged (it is disconnected then). */
  registerDeviceRemovedCallback(fn: (() => void) | null): void;
  /** Clears the callbacks, disconnects and lets the instance go; any later call throws. */
  release(): void;

  /** The bytes of a received line. */
  static receivedBytes(line: string): Buffer;
}
