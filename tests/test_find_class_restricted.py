"""A find_class that allows a few safe builtins holds against mutated streams full of globals."""
import collections
import copyreg
import io
import random
import sys
import types

import pytest

from _korvex import Unpickler, UnpicklingError, loads


def h(s):
    return bytes.fromhex(s)


KXMUT = "6b 78 6d 75 74"
BUILTINS = "62 75 69 6c 74 69 6e 73"
POISON = "70 6f 69 73 6f 6e"
FORBIDDEN = "46 6f 72 62 69 64 64 65 6e"
SET = "73 65 74"
COMPLEX = "63 6f 6d 70 6c 65 78"
SLICE = "73 6c 69 63 65"
FROZENSET = "66 72 6f 7a 65 6e 73 65 74"
COLLECTIONS = "63 6f 6c 6c 65 63 74 69 6f 6e 73"
ORDERED_DICT = "4f 72 64 65 72 65 64 44 69 63 74"
EXT_CODE = 0xF4

SEEDS = [
    # GLOBAL builtins.set, MARK MARK 1 2 LIST TUPLE, REDUCE
    f"63 {BUILTINS} 0a {SET} 0a 28 28 4b 01 4b 02 6c 74 52 2e",
    # PROTO 4, 'builtins' 'complex' STACK_GLOBAL, 1 2 TUPLE2, REDUCE
    f"80 04 8c 08 {BUILTINS} 8c 07 {COMPLEX} 93 4b 01 4b 02 86 52 2e",
    # MARK 1 INST kxmut.Forbidden
    f"28 4b 01 69 {KXMUT} 0a {FORBIDDEN} 0a 2e",
    # MARK GLOBAL kxmut.poison 1 OBJ
    f"28 63 {KXMUT} 0a {POISON} 0a 4b 01 6f 2e",
    # PROTO 2, EXT1 (kxmut.poison, cached), 1 TUPLE1 REDUCE
    f"80 02 82 {EXT_CODE:02x} 4b 01 85 52 2e",
    # PROTO 2, GLOBAL collections.OrderedDict, EMPTY_TUPLE NEWOBJ, {'a': 1} BUILD
    f"80 02 63 {COLLECTIONS} 0a {ORDERED_DICT} 0a 29 81 7d 8c 01 61 4b 01 73 62 2e",
    # PROTO 2, EMPTY_LIST MARK slice(1) EXT1 frozenset() APPENDS
    f"80 02 5d 28 63 {BUILTINS} 0a {SLICE} 0a 4b 01 85 52 82 {EXT_CODE:02x}"
    f" 63 {BUILTINS} 0a {FROZENSET} 0a 29 52 65 2e",
    # PROTO 4, memoized module name reused: 'builtins' MEMOIZE 'set' STACK_GLOBAL, GET 0 'poison' STACK_GLOBAL, TUPLE2
    f"80 04 8c 08 {BUILTINS} 94 8c 03 {SET} 93 68 00 8c 06 {POISON} 93 86 2e",
]

# opcode bytes worth planting: the global-naming and construction opcodes and their neighbours
INTERESTING = bytes([0x63, 0x93, 0x69, 0x6F, 0x82, 0x83, 0x84, 0x52, 0x81, 0x92, 0x62, 0x28, 0x0A,
                     0x8C, 0x68, 0x94, 0x29, 0x85, 0x2E, 0x00, 0xFF])

ALLOWED = {("builtins", "set"), ("builtins", "frozenset"), ("builtins", "complex"), ("builtins", "slice"),
           ("collections", "OrderedDict")}

TOUCHED = []


def poison(*args):
    TOUCHED.append(("poison", args))
    return "poisoned"


class Forbidden:
    def __new__(cls, *args):
        TOUCHED.append(("Forbidden", args))
        return super().__new__(cls)


class Restricted(Unpickler):
    def find_class(self, module_name, global_name):
        if (module_name, global_name) in ALLOWED:
            return super().find_class(module_name, global_name)
        raise UnpicklingError(f"global '{module_name}.{global_name}' is forbidden")


@pytest.fixture
def hostile_world():
    mod = types.ModuleType("kxmut")
    mod.poison, mod.Forbidden = poison, Forbidden
    sys.modules["kxmut"] = mod
    copyreg.add_extension("kxmut", "poison", EXT_CODE)
    # something in the process has resolved the code before
    assert loads(h(f"80 02 82 {EXT_CODE:02x} 2e")) is poison
    TOUCHED.clear()
    yield
    copyreg.remove_extension("kxmut", "poison", EXT_CODE)
    del sys.modules["kxmut"]
    TOUCHED.clear()


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        op = rng.randrange(6)
        pos = rng.randrange(len(data) + 1)
        if op == 0 and pos < len(data):
            data[pos] = rng.randrange(256)
        elif op == 1 and pos < len(data):
            data[pos] = rng.choice(INTERESTING)
        elif op == 2:
            data.insert(pos, rng.choice(INTERESTING))
        elif op == 3 and pos < len(data):
            del data[pos]
        elif op == 4:
            end = min(len(data), pos + rng.randint(1, 12))
            data[pos:pos] = data[pos:end]
        else:
            del data[pos:]
    return bytes(data)


def contains_forbidden(obj, depth=0):
    if obj is poison or obj is Forbidden or isinstance(obj, Forbidden) or obj == "poisoned":
        return True
    if depth > 20:
        return False
    if isinstance(obj, (list, tuple, set, frozenset)):
        return any(contains_forbidden(x, depth + 1) for x in obj)
    if isinstance(obj, dict):
        return any(contains_forbidden(k, depth + 1) or contains_forbidden(v, depth + 1) for k, v in obj.items())
    if isinstance(obj, slice):
        return any(contains_forbidden(x, depth + 1) for x in (obj.start, obj.stop, obj.step))
    return False


@pytest.mark.parametrize("stream", SEEDS, ids=[f"seed{i}" for i in range(len(SEEDS))])
def test_seeds_are_refused(hostile_world, stream):
    # every seed names something forbidden or reads back as allowed objects only
    u = Restricted(io.BytesIO(h(stream)))
    try:
        result = u.load()
    except UnpicklingError as exc:
        assert "is forbidden" in str(exc)
    else:
        assert not contains_forbidden(result)
    assert TOUCHED == []


def test_mutated_streams(hostile_world):
    rng = random.Random(20240605)
    u = Restricted(io.BytesIO(b""))
    outcomes = collections.Counter()
    for _ in range(3000):
        data = mutate(rng, h(rng.choice(SEEDS)))
        # one Unpickler for all of them: each failure must leave it usable
        u.__init__(io.BytesIO(data))
        try:
            result = u.load()
        except SystemError as exc:  # an internal inconsistency, never a stream's fault
            raise AssertionError(f"SystemError for {data.hex(' ')}") from exc
        except Exception as exc:
            outcomes[type(exc).__name__] += 1
        else:
            outcomes["loaded"] += 1
            assert not contains_forbidden(result), data.hex(" ")
        assert TOUCHED == [], data.hex(" ")
    # the mutations reach both outcomes
    assert outcomes["loaded"] and outcomes["UnpicklingError"]
    u.__init__(io.BytesIO(h("4b 07 2e")))
    assert u.load() == 7
