"""Malformed streams: seeded random mutations and truncations of valid streams."""
import builtins
import contextlib
import io
import random

import pytest

from _korvex import Unpickler, loads


def h(s):
    return bytes.fromhex(s)


VALID = [
    # PROTO 4, FRAME, EMPTY_LIST MEMOIZE MARK ints, a str, a nested tuple APPENDS STOP
    h("80 04 95 1a 00 00 00 00 00 00 00 5d 94 28 4b 01 4d 00 01 4a ff ff ff ff 8c 03 61 62 63 94 "
      "68 01 4e 88 87 94 65 2e"),
    # dict with SETITEMS, a float, bytes and a set
    h("80 04 7d 94 28 8c 01 6b 94 47 3f f8 00 00 00 00 00 00 8c 01 62 94 43 02 00 ff 8c 01 73 94 "
      "8f 94 28 4b 01 4b 02 90 75 2e"),
    # protocol 0 text forms
    b"(lp0\nI1\naI00\naL12345678901234567890L\naF1.5\naS'ab\\x41'\np1\naVx\\u20ac\np2\nag1\na.",
    # protocol 1 with BINPUT/BINGET, BINSTRING, LONG1, POP_MARK, DUP
    h("5d 71 00 28 54 02 00 00 00 68 69 8a 02 ff 7f 4e 31 68 00 32 86 61 2e"),
    # protocol 5: BYTEARRAY8, NEXT_BUFFER, READONLY_BUFFER, FROZENSET, LONG4, BINUNICODE8
    h("80 05 96 02 00 00 00 00 00 00 00 61 62 97 98 28 4b 01 91 8b 02 00 00 00 00 80 "
      "8d 01 00 00 00 00 00 00 00 7a 8e 00 00 00 00 00 00 00 00 29 85 86 87 2e"),
    # long memo indices
    h("4e 72 00 00 00 80 72 ff ff ff 00 6a 00 00 00 80 6a ff ff ff 00 86 70 39 0a 67 39 0a 86 2e"),
]


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        kind = rng.randrange(5)
        pos = rng.randrange(len(data) + 1)
        if kind == 0 and data:
            data[min(pos, len(data) - 1)] = rng.randrange(256)
        elif kind == 1:
            data[pos:pos] = bytes([rng.randrange(256)])
        elif kind == 2 and data:
            del data[min(pos, len(data) - 1)]
        elif kind == 3:
            del data[pos:]
        else:
            # a length field pushed to an extreme
            data[pos:pos] = rng.choice([b"\xff\xff\xff\xff", b"\xff" * 8, b"\x00\x00\x00\x80", b"\xff" * 7 + b"\x7f"])
    return bytes(data)


@contextlib.contextmanager
def imports_off():
    # Mutated bytes may spell a class lookup; nothing gets imported while they
    # run. Restored before any assertion, so failure reports can import.
    def refuse(*args, **kwargs):
        raise ImportError("imports are off in this test")

    saved = builtins.__import__
    builtins.__import__ = refuse
    try:
        yield
    finally:
        builtins.__import__ = saved


def test_valid_bases_load():
    for data in VALID:
        loads(data, buffers=[bytearray(b"b")])


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.leakcheck
def test_random_mutations_raise_cleanly(seed):
    rng = random.Random(seed)
    for i in range(400):
        data = mutate(rng, rng.choice(VALID))
        with imports_off():
            try:
                loads(data, buffers=[bytearray(b"x"), b"y"])
            except Exception:
                pass


@pytest.mark.parametrize("base", range(len(VALID)))
def test_every_truncation_raises(base):
    data = VALID[base]
    for n in range(len(data) - 1):
        with pytest.raises(Exception):
            loads(data[:n], buffers=[bytearray(b"b")])


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_unpickler_usable_after_malformed_file_input(seed):
    rng = random.Random(1000 + seed)
    u = Unpickler(io.BytesIO(b""))
    for _ in range(100):
        u.__init__(io.BufferedReader(io.BytesIO(mutate(rng, rng.choice(VALID)))), buffers=[b"x"])
        with imports_off():
            try:
                u.load()
            except Exception:
                pass
        u.__init__(io.BytesIO(h("4b 05 2e")))
        assert u.load() == 5
