"""Mutated streams: the safe loader's checks never change what loading does, and the inspector never fails itself."""
import collections
import datetime
import io
import random

import pytest

import _korvex
from korvex import ForbiddenGlobal, safe_loads
from korvex._inspect import _Progress, _Walk
from korvex._stream import Reader

SEEDS = [_korvex.dumps(v, p) for p in range(6) for v in (
    [1, "a", (2, 3), {"k": [None, True]}, {4, 5}, frozenset({6})],
    collections.OrderedDict(a=b"x" * 300), datetime.datetime(2020, 1, 2, 3, 4, 5), 1 + 2j,
    [[[[]]]], {"s": "\u20ac" * 10, 7: 2 ** 70}, bytearray(b"ab"))]
INTERESTING = bytes([0x28, 0x29, 0x2E, 0x30, 0x31, 0x32, 0x4E, 0x52, 0x5D, 0x61, 0x62, 0x63, 0x65, 0x68, 0x6A,
                     0x71, 0x73, 0x74, 0x75, 0x7D, 0x81, 0x85, 0x86, 0x8C, 0x8F, 0x90, 0x91, 0x93, 0x94, 0x95,
                     0x0A, 0x00, 0xFF])


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        pos = rng.randrange(len(data) + 1)
        op = rng.randrange(5)
        if op == 0 and pos < len(data):
            data[pos] = rng.randrange(256)
        elif op == 1:
            data.insert(pos, rng.choice(INTERESTING))
        elif op == 2 and pos < len(data):
            del data[pos]
        elif op == 3:
            data[pos:pos] = data[pos:pos + rng.randint(1, 12)]
        else:
            del data[pos:]
    return bytes(data)


def outcome(fn):
    try:
        return ("value", repr(fn()))
    except Exception as exc:
        return ("error", type(exc).__name__, str(exc))


def test_max_depth_never_changes_the_outcome():
    rng = random.Random(611)
    seen = collections.Counter()
    for _ in range(3000):
        data = mutate(rng, rng.choice(SEEDS))
        plain = outcome(lambda: safe_loads(data))
        checked = outcome(lambda: safe_loads(data, max_depth=10 ** 6))
        from_file = outcome(lambda: safe_loads(data, max_depth=10 ** 6, max_bytes=10 ** 6))
        assert checked == plain == from_file, data.hex(" ")
        assert plain[:2] != ("error", "SystemError"), data.hex(" ")
        seen[plain[0] if plain[0] == "value" else plain[1]] += 1
    assert seen["value"] and seen["UnpicklingError"]


def test_the_inspector_reads_any_input_to_its_end_or_to_a_fault():
    rng = random.Random(612)
    for _ in range(3000):
        data = mutate(rng, rng.choice(SEEDS))
        walk = _Walk(Reader(io.BytesIO(data)), _Progress(Reader(b""), io.StringIO()))
        walk.run(lambda *a: None, lambda *a: None, [0] * 256)
        if walk.error is None:
            # A stream the inspector accepts loads, or fails only for what its objects do.
            result = outcome(lambda: _korvex.loads(data))
            assert result[0] == "value" or result[1] not in ("EOFError",), data.hex(" ")
        else:
            assert 0 <= walk.error.offset <= len(data)


def test_refusals_survive_mutation():
    # Streams that name os.system: mutated, they either still fail or never reach it.
    rng = random.Random(613)
    hostile = bytes.fromhex("80 02 63 6f 73 0a 73 79 73 74 65 6d 0a 58 02 00 00 00 6c 73 85 52 2e")
    for _ in range(2000):
        data = mutate(rng, hostile)
        try:
            result = safe_loads(data)
        except ForbiddenGlobal:
            continue
        except Exception:
            continue
        assert "system" not in repr(result)
