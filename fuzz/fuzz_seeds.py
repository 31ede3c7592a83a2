"""Writes the seed corpora (the writer's own streams in every protocol, hand-made hostile streams) and the opcode dictionary.

Usage: fuzz_seeds.py CORPUS_ROOT DICTIONARY_FILE
"""
import os
import random
import sys

import _korvex

import fuzz_graphs
import fuzz_objects as fo
import fuzz_restrict  # noqa: F401  (the veto is not needed here, but the harness objects are)
import fuzz_streams
from fuzz_streams import BYTE

# Hand-made streams that probe the reader's limits; each is read under several
# input kinds (the two prefix bytes choose them).
HOSTILE = [
    b"", b".", b"(.", b"N0.", b"N(0.", b"(N1N.", b"(N2t.", b"]q\x00h\x00a.", b"\x80\x06N.",
    b"\x80\x05\x80\x00N.", b"I1", b"I01\n.", b"I0x10\n.", b"L5L\n.", b"\x8b\xff\xff\xff\xff.",
    b"\x8b\x00\x00\x00\x00.", b"\x8a\x01\xff.", b"F1.5x\n.", b"F1e999\n.",
    b"\x95" + (2**63).to_bytes(8, "little") + b"N.", b"\x95" + (100).to_bytes(8, "little") + b"N.",
    b"\x95\x00\x00\x00\x00\x00\x00\x00\x00N.", b"\x8e" + b"\xff" * 8, b"\x8e" + (2**62).to_bytes(8, "little"),
    b"\x96" + (2**40).to_bytes(8, "little") + b"x", b"\x8d" + (2**33).to_bytes(8, "little"),
    b"T\x00\x00\x00\x80", b"B\xff\xff\xff\xff", b"U\x03\xe9\x81\xff.", b"S'abc'\n.", b"S\"abc'\n.", b"S'\n.",
    b"\x97.", b"\x97\x97.", b"C\x01x\x98.", b"\x96\x01\x00\x00\x00\x00\x00\x00\x00x\x98.", b"j\xff\xff\xff\xff.",
    b"Nr\xff\xff\xff\xff.", b"Np99999999999999999999\n.", b"Np-1\n.", b"g-1\n.", b"N\x94\x94h\x00h\x01.",
    b"cos\nsystem\n(S'echo hi'\ntR.", b"cbuiltins\neval\n(S'1'\ntR.",
    b"cfuzz_objects\nPlain\n)\x81}(X\x01\x00\x00\x00aK\x01ub.",
    b"cfuzz_objects\nSlotted\n)\x81N}X\x01\x00\x00\x00aK\x01s\x86b.",
    b"cfuzz_objects\nPlain\n)\x81K\x05b.", b"cfuzz_objects\nWithSetstate\n)\x81K\x05b.",
    b"\x82\xf1.", b"\x83\x23\xf1.", b"\x84\x45\x23\xf1\x00.", b"\x82\x00.", b"\x84\xff\xff\xff\xff.",
    b"\x84\xf0\xff\xff\x7f.", b"\x84\xf1\xff\xff\x7f.", b"\x84\xf2\xff\xff\x7f.", b"\x82\x07.",
    b"P1\n.", b"PX\xff\n.", b"NQ.", b"(cfuzz_objects\nWithInitArgs\nK\x01o.",
    b"(K\x01ifuzz_objects\nWithInitArgs\n.", b"(ifuzz_objects\nPlain\n.", b"(cfuzz_objects\nPlain\no.",
    b"V\\u12\n.", b"V\\U00110000\n.", b"\x8c\x03\xed\xa0\x80.", b"X\x02\x00\x00\x00\xc3(.",
    b"\x80\x04\x8c\x0cfuzz_objects\x8c\x0bOuter.Inner\x93.",
    b"\x80\x04\x8c\x0cfuzz_objects\x8c\x15func.<locals>.inner\x93.", b"\x80\x04\x8c\x01x\x93.",
    b"\x80\x02c__builtin__\nset\n]\x85R.", b"\x80\x02c__builtin__\nxrange\nK\x05\x85R.",
    b"(K\x01K\x02K\x03d.", b"}(K\x01u.", b"}(K\x01K\x02K\x03u.", b"](K\x01K\x02e.", b"K\x01(e.",
    b"\x8f(K\x01K\x02\x90.", b"(K\x01\x91.", b"cfuzz_objects\nAddOnly\n)\x81(K\x01\x90.",
    b"cfuzz_objects\nAppendOnly\n)\x81(K\x01K\x02e.", b"cfuzz_objects\nBare\n)\x81(K\x01e.",
    b"cfuzz_objects\nListSub\n)\x81(K\x01e.", b"cfuzz_objects\nSetSub\n)\x81(K\x01\x90.",
    b"cfuzz_objects\nTupleIterType\n)\x81.", b"K\x01)\x81.", b"cfuzz_objects\nPlain\n]\x81.",
    b"cbuiltins\nint\n)]\x92.", b"cbuiltins\nint\n)}\x92.", b"K\x05)}\x92.",
    b"cfuzz_objects\nboom\n)R.", b"cfuzz_objects\nHostile\nK\x03\x85R.", b"cfuzz_objects\nHostileList\n)\x81(K\x01e.",
    b"cfuzz_objects\nHostileDict\n)\x81(K\x01K\x02u.", b"cbuiltins\nbytearray\nJ\x00\x00\x00\x7f\x85R.",
    b"cbuiltins\ngetattr\ncbuiltins\nobject\nX\x0e\x00\x00\x00__subclasses__\x86R)R.",
    b"(" * 300 + b".", b"]" * 200 + b"a" * 199 + b".", b"(" * 40 + b"N" * 40 + b"t" * 40 + b".",
    b"N" * 1000 + b"(" + b"t.",
]

# The two prefix bytes: input kind and file behaviour.
PREFIXES = (b"\x00\x00", b"\x03\x00", b"\x04\x00", b"\x05\x00", b"\x06\x00", b"\x07\x00", b"\x07\xff",
            b"\x80\x00", b"\x20\x00", b"\x10\x00")


def samples(n):
    rng = random.Random(1234)
    out = [None, True, 0, -1, 2**70, 1.5, "k\xf6rvex", "\ud800", b"\x00\xff", bytearray(b"ab"),
           [1, "two", 3.0], {"a": (1, 2)}, {1, 2}, frozenset({3}), fo.Plain(1), fo.Outer.Inner,
           fo.Extension, fo.Extension2, fo.Extension4, type(None), Ellipsis, fo.ByName(), fo.NewArgs(1),
           fo.NewArgsEx(1, k=2), fo.ReduceEx(5), fo.ViaCopyreg([1]), fo.SlottedDict(), complex(1, 2),
           range(3), slice(1, 2), fo.func, len, fo.Plain().method, b"x" * 70000, "y" * 70000]
    lst = [1]
    lst.append(lst)
    out.append(lst)
    t = ([],)
    t[0].append(t)
    out.append(t)
    for i in range(n):
        gen = fuzz_graphs.GraphGen(fuzz_streams.RandomChoices(random.Random(rng.random())))
        out.append(gen.graph())
    return out


def write_seeds(root):
    reader_dir = os.path.join(root, "reader")
    os.makedirs(reader_dir, exist_ok=True)
    count = 0

    def put(directory, data):
        nonlocal count
        with open(os.path.join(directory, "seed-%05d" % count), "wb") as f:
            f.write(data)
        count += 1

    for obj in samples(40):
        for proto in range(6):
            try:
                stream = _korvex.dumps(obj, proto)
            except Exception:
                continue
            if len(stream) > 20000:
                continue
            put(reader_dir, PREFIXES[count % len(PREFIXES)] + stream)
    for stream in HOSTILE:
        for prefix in PREFIXES[:4]:
            put(reader_dir, prefix + stream)
    rng = random.Random(99)
    for i in range(64):
        put(reader_dir, bytes([8 | (i & 0xF7), rng.randrange(256)]) + bytes(rng.randrange(256) for _ in range(256)))
    for target in ("roundtrip", "writer", "api"):
        d = os.path.join(root, target)
        os.makedirs(d, exist_ok=True)
        for i in range(48):
            put(d, bytes(rng.randrange(256) for _ in range(8 << (i % 6))))


def write_dictionary(path):
    entries = set()
    for name, b in BYTE.items():
        entries.add(b)
    for b in (b"\x80\x02", b"\x80\x04\x95", b"\x80\x05\x95", b"(", b").", b"\x81", b"\x92", b"R", b"b", b"\x94",
              b"\x93", b"c__builtin__\n", b"cfuzz_objects\n", b"fuzz_objects", b"Plain\n", b"Outer.Inner",
              b"copyreg\n_reconstructor\n", b"\x00\x00\x00\x00", b"\xff\xff\xff\xff", b"\x00" * 8,
              b"\xff" * 8, b"\x00\x00\x00\x80", b"\n", b"'"):
        entries.add(b)
    with open(path, "w") as f:
        for e in sorted(entries):
            f.write('"%s"\n' % "".join("\\x%02x" % c for c in e))


def main():
    root, dictionary = sys.argv[1], sys.argv[2]
    write_seeds(root)
    write_dictionary(dictionary)


if __name__ == "__main__":
    main()
