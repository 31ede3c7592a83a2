"""BUILD: __setstate__, dictionary state with interned keys, slot state, and code that interferes."""
import io
import sys
import types

import pytest

from _korvex import Unpickler, UnpicklingError, loads


def h(s):
    return bytes.fromhex(s)


KX = "6b 78"


def new(name_hex):
    """PROTO 2, GLOBAL kx.<name>, EMPTY_TUPLE, NEWOBJ: an instance made without __init__."""
    return f"80 02 63 {KX} 0a {name_hex} 0a 29 81"


P = new("50")   # kx.P, plain
S = new("53")   # kx.S, __slots__ a and b
T = new("54")   # kx.T, __setstate__
H = new("48")   # kx.H, __setattr__ that empties the slot state
D = new("44")   # kx.D, __dict__ that empties the dictionary state
C = new("43")   # kx.C, __setstate__ that empties what the stream shares
B = new("42")   # kx.B, __setstate__ that raises
A_1 = "8c 01 61 4b 01"   # 'a' 1
B_2 = "8c 01 62 4b 02"   # 'b' 2
DICT_A1 = f"7d {A_1} 73"  # {'a': 1}
DICT_B2 = f"7d {B_2} 73"  # {'b': 2}

CURRENT = {}


class Plain:
    pass


class Slots:
    __slots__ = ("a", "b")


class SetState:
    def __setstate__(self, state):
        self.got = state


class EmptiesSlotState:
    def __setattr__(self, name, value):
        # the slot state dict is memo entry 1 of the stream
        CURRENT["u"].memo.copy()[1].clear()
        object.__setattr__(self, name, value)


class Recorder:
    def __init__(self):
        self.items = []

    def __setitem__(self, key, value):
        CURRENT["u"].memo.copy()[1].clear()
        self.items.append((key, value))


class EmptiesDictState:
    @property
    def __dict__(self):
        return CURRENT.setdefault("recorder", Recorder())


class RaisingSetState:
    def __setstate__(self, state):
        raise ValueError("bad state")


class ClearsShared:
    def __setstate__(self, state):
        state.clear()
        CURRENT["u"].memo.clear()


@pytest.fixture(autouse=True, scope="module")
def kx_module():
    mod = types.ModuleType("kx")
    mod.P, mod.S, mod.T, mod.H, mod.D, mod.C, mod.B = (
        Plain, Slots, SetState, EmptiesSlotState, EmptiesDictState, ClearsShared, RaisingSetState)
    sys.modules["kx"] = mod
    yield mod
    del sys.modules["kx"]


@pytest.fixture
def current():
    CURRENT.clear()
    yield CURRENT
    CURRENT.clear()


def slots_of(obj):
    return {name: getattr(obj, name) for name in Slots.__slots__ if hasattr(obj, name)}


@pytest.mark.leakcheck
@pytest.mark.parametrize("stream, cls, expected", [
    (f"{P} 4e 62 2e", Plain, {}),
    (f"{P} {DICT_A1} 62 2e", Plain, {"a": 1}),
    # non-str keys go into __dict__ as they are
    (f"{P} 7d 4b 01 4b 02 73 62 2e", Plain, {1: 2}),
    # (None, {'a': 1}): attributes set one by one
    (f"{P} 4e {DICT_A1} 86 62 2e", Plain, {"a": 1}),
    (f"{P} {DICT_A1} {DICT_B2} 86 62 2e", Plain, {"a": 1, "b": 2}),
    (f"{S} 4e 7d 28 {A_1} {B_2} 75 86 62 2e", Slots, {"a": 1, "b": 2}),
    # two BUILDs on one object
    (f"{P} {DICT_A1} 62 {DICT_B2} 62 2e", Plain, {"a": 1, "b": 2}),
], ids=["none", "dict", "dict-int-key", "slots-only", "dict-and-slots", "real-slots", "twice"])
def test_state_applied(stream, cls, expected):
    obj = loads(h(stream))
    assert type(obj) is cls
    assert (slots_of(obj) if cls is Slots else vars(obj)) == expected


@pytest.mark.leakcheck
@pytest.mark.parametrize("state, expected", [
    ("4e", None),
    ("4b 05", 5),
    (DICT_A1, {"a": 1}),
    (f"4e {DICT_A1} 86", (None, {"a": 1})),
], ids=["none", "int", "dict", "pair"])
def test_setstate_gets_the_state_unchanged(state, expected):
    obj = loads(h(f"{T} {state} 62 2e"))
    assert type(obj) is SetState and obj.got == expected


def test_dict_keys_are_interned():
    # BUILD with {'kx_attr_q7': 1}; the key str comes from the stream, not interned
    obj = loads(h(f"{P} 7d 8c 0a 6b 78 5f 61 74 74 72 5f 71 37 4b 01 73 62 2e"))
    (key,) = vars(obj)
    assert sys.intern("".join(["kx_attr", "_q7"])) is key


@pytest.mark.leakcheck
@pytest.mark.parametrize("stream, exc, message", [
    (f"{P} 4b 05 62 2e", UnpicklingError, "state is not a dictionary"),
    (f"{P} 5d 62 2e", UnpicklingError, "state is not a dictionary"),
    # a tuple of three is no (dict, slots) pair
    (f"{P} 4e 4e 4e 87 62 2e", UnpicklingError, "state is not a dictionary"),
    (f"{P} 4e 4e 86 62 2e", UnpicklingError, "slot state is not a dictionary"),
    (f"{P} 4e 5d 86 62 2e", UnpicklingError, "slot state is not a dictionary"),
    (f"{S} {DICT_A1} 62 2e", AttributeError, "'Slots' object has no attribute '__dict__'"),
    # the interpreter's own message for setattr, longer from 3.13
    (f"{S} 4e 7d 8c 01 63 4b 01 73 86 62 2e", AttributeError, "'Slots' object has no attribute 'c'"
     + (" and no __dict__ for setting new attributes" if sys.version_info >= (3, 13) else "")),
    (f"{P} 4e 7d 4b 01 4b 01 73 86 62 2e", TypeError, None),
    ("4e 62 2e", UnpicklingError, "unpickling stack underflow"),
    ("62 2e", UnpicklingError, "unpickling stack underflow"),
    ("4e 28 4e 62 2e", UnpicklingError, "unexpected MARK found"),
], ids=["int", "list", "3-tuple", "slot-none", "slot-list", "no-dict", "no-slot", "slot-key-int",
        "one-value", "empty", "mark"])
def test_errors(stream, exc, message):
    u = Unpickler(io.BytesIO(h(stream)))
    with pytest.raises(exc) as info:
        u.load()
    if message is not None:
        assert str(info.value) == message
    u.__init__(io.BytesIO(h("4b 07 2e")))
    assert u.load() == 7


def test_dict_part_stays_when_slot_part_fails():
    # the instance is memo entry 0; ({'a': 1}, None)
    u = Unpickler(io.BytesIO(h(f"{P} 71 00 {DICT_A1} 4e 86 62 2e")))
    with pytest.raises(UnpicklingError, match="^slot state is not a dictionary$"):
        u.load()
    assert vars(u.memo.copy()[0]) == {"a": 1}


def test_setstate_raising():
    u = Unpickler(io.BytesIO(h(f"{B} 4e 62 2e")))
    with pytest.raises(ValueError, match="^bad state$"):
        u.load()
    u.__init__(io.BytesIO(h("4b 07 2e")))
    assert u.load() == 7


class TestInterference:
    @pytest.mark.leakcheck
    def test_setattr_empties_slot_state(self, current):
        # instance, None, EMPTY_DICT BINPUT 1, MARK 'a' [] 'b' [] SETITEMS, TUPLE2, BUILD
        stream = h(f"{H} 4e 7d 71 01 28 8c 01 61 5d 8c 01 62 5d 75 86 62 2e")
        u = current["u"] = Unpickler(io.BytesIO(stream))
        obj = u.load()
        # the first attribute is set with the value it was handed; the rest is gone
        assert vars(obj) == {"a": []}

    @pytest.mark.leakcheck
    def test_setitem_empties_dict_state(self, current):
        # instance, EMPTY_DICT BINPUT 1, MARK 'a' [] 'b' [] SETITEMS, BUILD
        stream = h(f"{D} 7d 71 01 28 8c 01 61 5d 8c 01 62 5d 75 62 2e")
        current.pop("recorder", None)
        u = current["u"] = Unpickler(io.BytesIO(stream))
        u.load()
        assert current["recorder"].items == [("a", [])]

    def test_setstate_empties_shared_objects(self, current):
        # EMPTY_LIST BINPUT 0 1 APPEND, instance, BINGET 0, BUILD, TUPLE2
        stream = h(f"5d 71 00 4b 01 61 {C} 68 00 62 86 2e")
        u = current["u"] = Unpickler(io.BytesIO(stream))
        shared, obj = u.load()
        assert shared == [] and type(obj) is ClearsShared

    @pytest.mark.leakcheck
    def test_setstate_empties_memo_then_stream_fetches(self, current):
        # as above, then BINGET 0 once more
        stream = h(f"5d 71 00 {C} 68 00 62 68 00 2e")
        u = current["u"] = Unpickler(io.BytesIO(stream))
        with pytest.raises(UnpicklingError):
            u.load()
        u.__init__(io.BytesIO(h("4b 07 2e")))
        assert u.load() == 7
