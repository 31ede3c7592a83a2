"""Writes sample objects as pickle streams, shows their bytes, and rebuilds an object graph through a file."""
import datetime
import decimal
import os
import sys
import tempfile

import korvex

SAMPLES = [
    ("None", None),
    ("True", True),
    ("small int", 42),
    ("big int", -2**70),
    ("float", 1.5),
    ("str", "k\u00f6rvex"),
    ("bytes", b"\x00\xff"),
    ("list", [1, "two", 3.0]),
    ("dict", {"a": (1, 2), "b": None}),
    ("set", {1, 2, 3}),
]

PROTOCOLS = (0, 2, 4)


class Node:
    """An ordinary class: written by reference to its module and name, rebuilt with its state."""

    def __init__(self, name, children=()):
        self.name = name
        self.children = list(children)
        self.parent = None

    def __repr__(self):
        return "Node(%r)" % self.name


def sample_graph():
    """A graph with shared and recursive parts, instances and standard library types."""
    leaf = Node("leaf")
    root = Node("root", [leaf, Node("other", [leaf])])
    leaf.parent = root  # a cycle through instances
    shared = [1, 2, 3]
    graph = {
        "root": root,
        "shared": (shared, shared),
        "when": datetime.datetime(2026, 12, 22, 13, 30),
        "price": decimal.Decimal("19.99"),
        "blob": bytes(range(16)),
        "unicode": "\u20ac \ud83d\ude00".encode("utf-16", "surrogatepass").decode("utf-16"),
    }
    graph["self"] = graph  # a dict that contains itself
    return graph


def check_graph(back):
    root = back["root"]
    leaf = root.children[0]
    assert back["self"] is back
    assert back["shared"][0] is back["shared"][1] == [1, 2, 3]
    assert leaf.parent is root and root.children[1].children[0] is leaf
    assert back["when"] == datetime.datetime(2026, 12, 22, 13, 30)
    assert back["price"] == decimal.Decimal("19.99")
    assert back["blob"] == bytes(range(16))


def hexdump(data, limit=48):
    text = data[:limit].hex(" ")
    return text + (" ... (%d bytes)" % len(data) if len(data) > limit else "")


def main():
    print("korvex streams (hex):")
    for name, obj in SAMPLES:
        for protocol in PROTOCOLS:
            data = korvex.dumps(obj, protocol)
            assert korvex.loads(data) == obj
            print("%-10s protocol %d: %s" % (name, protocol, hexdump(data)))

    print()
    print("object graph through a file, every protocol:")
    fd, path = tempfile.mkstemp(suffix=".pickle")
    os.close(fd)
    try:
        for protocol in range(6):
            with open(path, "wb") as f:
                korvex.Pickler(f, protocol).dump(sample_graph())
            size = os.path.getsize(path)
            with open(path, "rb") as f:
                back = korvex.Unpickler(f).load()
                assert f.read() == b"", "the file is left right after STOP"
            check_graph(back)
            print("protocol %d: %5d bytes, read back with shared parts, cycles and instances intact" % (protocol, size))
    finally:
        os.unlink(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
