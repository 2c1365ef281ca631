"""python3 -m corvane list [--json]: the serial ports present, as `corvane list` prints them."""

import argparse
import sys

import corvane

KEY_PREFIX = "Port: "
EXIT_OK, EXIT_FAILURE, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130


def report(message):
    sys.stdout.flush()
    print("corvane: %s" % message, file=sys.stderr)


def json_string(text):
    escapes = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t"}
    out = []
    for c in text:
        if c in escapes:
            out.append(escapes[c])
        elif ord(c) < 0x20:
            out.append("\\u%04x" % ord(c))
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def format_table(rows):
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    lines = []
    for row in rows:
        cells = [cell + " " * (widths[i] - len(cell) + 2) for i, cell in enumerate(row[:-1])]
        lines.append("".join(cells) + row[-1] + "\n")
    return "".join(lines)


def ports():
    with corvane.MainView():
        devices = corvane.USB.current().get_device_list().result()
    out = []
    for key, device in devices.items():
        name = key[len(KEY_PREFIX):] if key.startswith(KEY_PREFIX) else key
        out.append((key, name, device))
    return out


def list_ports(as_json):
    found = ports()
    if as_json:
        fields = [("vendor_id", "VendorId"), ("product_id", "ProductId"),
                  ("serial_number", "SerialNumber"), ("manufacturer", "Manufacturer"),
                  ("product", "Product")]
        items = []
        for key, name, device in found:
            item = ("{\"key\": " + json_string(key) + ", \"port\": " + json_string(name)
                    + ", \"id\": " + json_string(device.id if device else "")
                    + ", \"name\": " + json_string(device.name if device else ""))
            for field, prop in fields:
                value = device.properties.get(prop) if device else None
                item += ", \"%s\": %s" % (field, json_string(value) if value is not None
                                          else "null")
            items.append(item + "}")
        print("[" + "".join(("\n " if i == 0 else ",\n ") + t for i, t in enumerate(items))
              + ("\n]" if items else "]"))
        return EXIT_OK
    rows = [["KEY", "ID", "NAME", "VID:PID", "SERIAL"]]
    for key, name, device in found:
        props = device.properties if device else {}
        vendor, product = props.get("VendorId", ""), props.get("ProductId", "")
        serial = props.get("SerialNumber", "")
        rows.append([key, device.id if device else "", device.name if device else "",
                     "-" if not vendor and not product else vendor + ":" + product,
                     serial or "-"])
    sys.stdout.write(format_table(rows))
    if not found:
        report("no serial port was found")
    return EXIT_OK


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m corvane")
    commands = parser.add_subparsers(dest="command", required=True)
    listing = commands.add_parser("list", help="the serial ports present, as a table")
    listing.add_argument("--json", action="store_true", help="the same, for scripts")
    args = parser.parse_args(argv)
    try:
        return list_ports(args.json)
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except (corvane.Failure, LookupError, OSError) as error:
        report(str(error))
        return EXIT_FAILURE


if __name__ == "__main__":
    sys.exit(main())
