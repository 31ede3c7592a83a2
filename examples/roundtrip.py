"""Writes sample objects as pickle streams, shows their bytes, and reads them back through a file."""
import os
import sys
import tempfile

import _korvex

SAMPLES = [
    ("None", None),
    ("True", True),
    ("False", False),
    ("small int", 42),
    ("big int", -2**70),
    ("float", 1.5),
    ("str", "k\u00f6rvex"),
    ("bytes", b"\x00\xff"),
    ("list", [1, "two", 3.0]),
    ("dict", {"a": (1, 2), "b": None}),
    ("shared", [[0]] * 2),
    ("set", {1, 2, 3}),
]

PROTOCOLS = (0, 2, 4)


def hexdump(data, limit=48):
    text = data[:limit].hex(" ")
    return text + (" ... (%d bytes)" % len(data) if len(data) > limit else "")


def show_streams():
    """Prints the stream of every sample in a few protocols; returns the samples that could be written."""
    written = []
    for name, obj in SAMPLES:
        for protocol in PROTOCOLS:
            label = "%-10s protocol %d:" % (name, protocol)
            try:
                data = _korvex.dumps(obj, protocol)
            except Exception as exc:
                print(label, "not written (%s: %s)" % (type(exc).__name__, exc))
                continue
            print(label, hexdump(data))
            written.append((name, obj, protocol))
    return written


def round_trip(written):
    """Dumps each written sample to a real file and loads it back; returns the number of mismatches."""
    mismatches = 0
    fd, path = tempfile.mkstemp(suffix=".pickle")
    os.close(fd)
    try:
        for name, obj, protocol in written:
            with open(path, "wb") as f:
                _korvex.dump(obj, f, protocol)
            with open(path, "rb") as f:
                try:
                    back = _korvex.load(f)
                except NotImplementedError:
                    print("note: load is not implemented yet; the round trip is skipped")
                    return 0
                rest = f.read()
            same = back == obj and type(back) is type(obj) and not rest
            print("%-10s protocol %d: %s" % (name, protocol, "read back equal" if same else "MISMATCH: %r" % (back,)))
            mismatches += not same
    finally:
        os.unlink(path)
    return mismatches


def main():
    print("korvex streams (hex):")
    written = show_streams()
    print()
    print("round trip through a file with dump and load:")
    mismatches = round_trip(written)
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
