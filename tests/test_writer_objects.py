"""Everyday objects in every protocol: each stream is well formed for its protocol."""
import collections
import datetime
import decimal
import enum
import functools
import io

import pytest
from hypothesis import given, settings, strategies as st

import _korvex

# Opcode byte -> (argument kind, lowest protocol whose writers may emit it).
OPS = {
    0x28: ("", 0), 0x29: ("", 1), 0x2E: ("", 0), 0x30: ("", 0), 0x31: ("", 1), 0x32: ("", 0),
    0x42: ("c4", 3), 0x43: ("c1", 3), 0x46: ("line", 0), 0x47: ("f8", 1), 0x49: ("line", 0),
    0x4A: ("i4", 1), 0x4B: ("u1", 1), 0x4C: ("line", 0), 0x4D: ("u2", 1), 0x4E: ("", 0),
    0x50: ("line", 0), 0x51: ("", 1), 0x52: ("", 0), 0x56: ("line", 0), 0x58: ("c4", 1),
    0x5D: ("", 1), 0x61: ("", 0), 0x62: ("", 0), 0x63: ("line2", 0), 0x64: ("", 0), 0x65: ("", 1),
    0x67: ("line", 0), 0x68: ("u1", 1), 0x6A: ("u4", 1), 0x6C: ("", 0), 0x70: ("line", 0),
    0x71: ("u1", 1), 0x72: ("u4", 1), 0x73: ("", 0), 0x74: ("", 0), 0x75: ("", 1), 0x7D: ("", 1),
    0x80: ("u1", 2), 0x81: ("", 2), 0x82: ("u1", 2), 0x83: ("u2", 2), 0x84: ("i4", 2),
    0x85: ("", 2), 0x86: ("", 2), 0x87: ("", 2), 0x88: ("", 2), 0x89: ("", 2),
    0x8A: ("c1", 2), 0x8B: ("c4", 2), 0x8C: ("c1", 4), 0x8D: ("c8", 4), 0x8E: ("c8", 4),
    0x8F: ("", 4), 0x90: ("", 4), 0x91: ("", 4), 0x92: ("", 4), 0x93: ("", 4), 0x94: ("", 4),
    0x95: ("u8", 4), 0x96: ("c8", 5), 0x97: ("", 5), 0x98: ("", 5),
}
WIDTH = {"u1": 1, "u2": 2, "u4": 4, "i4": 4, "u8": 8, "f8": 8}
MEMO_STORES = {0x70, 0x71, 0x72}
MEMO_FETCHES = {0x67, 0x68, 0x6A}


def check_stream(data, protocol):
    """Walks one stream: only opcodes of `protocol`, whole instructions inside
    frames, fetches of stored memo indices only, STOP as the last byte."""
    pos = 0
    if protocol >= 2:
        assert data[:2] == bytes([0x80, protocol])
        pos = 2
    memo = set()
    frame_end = None
    while True:
        if frame_end is not None and pos == frame_end:
            frame_end = None
        op = data[pos]
        pos += 1
        assert op in OPS, "invalid opcode %#x at %d" % (op, pos - 1)
        kind, lowest = OPS[op]
        assert lowest <= protocol, "opcode %#x is not for protocol %d" % (op, protocol)
        arg = None
        if kind in WIDTH:
            arg = int.from_bytes(data[pos:pos + WIDTH[kind]], "little")
            pos += WIDTH[kind]
        elif kind.startswith("c"):
            width = int(kind[1])
            size = int.from_bytes(data[pos:pos + width], "little")
            pos += width + size
        elif kind.startswith("line"):
            for _ in range(2 if kind == "line2" else 1):
                end = data.index(b"\n", pos)
                arg = data[pos:end]
                pos = end + 1
        assert pos <= len(data)
        if frame_end is not None:
            assert pos <= frame_end, "instruction straddles a frame end"
        if op == 0x95:
            assert frame_end is None and arg >= 4
            frame_end = pos + arg
            assert frame_end <= len(data)
        elif op == 0x94:
            memo.add(len(memo))
        elif op in MEMO_STORES:
            memo.add(int(arg) if op == 0x70 else arg)
        elif op in MEMO_FETCHES:
            assert (int(arg) if op == 0x67 else arg) in memo
        elif op == 0x2E:
            assert pos == len(data)
            return


class Color(enum.Enum):
    RED = 1


class Slotted:
    __slots__ = ("x", "y")

    def __init__(self):
        self.x, self.y = 1, [2]


class SlottedWithState(Slotted):
    __slots__ = ()

    def __getstate__(self):
        return (self.x, self.y)

    def __setstate__(self, state):
        self.x, self.y = state


class WithGetstate:
    def __init__(self):
        self.a = 1

    def __getstate__(self):
        return {"a": self.a, "b": 2}


class KwOnlyNew:
    def __new__(cls, *, a):
        self = super().__new__(cls)
        self.a = a
        return self

    def __getnewargs_ex__(self):
        return (), {"a": self.a}


class Meta(type):
    pass


class WithMeta(metaclass=Meta):
    pass


class Plain:
    def __init__(self):
        self.items = [1, "two", 3.0]


class ListSub(list):
    pass


class DictSub(dict):
    pass


Point = collections.namedtuple("Point", "x y")


def recursive_mix():
    a = []
    d = {"a": a}
    a.append(d)
    a.append((a, d))
    return a


OBJECTS = {
    "datetime": datetime.datetime(2020, 1, 2, 3, 4, 5, 6),
    "date": datetime.date(2021, 12, 31),
    "timedelta": datetime.timedelta(days=1, seconds=2),
    "tz": datetime.timezone(datetime.timedelta(hours=2), "x"),
    "decimal": decimal.Decimal("-1.50"),
    "ordereddict": collections.OrderedDict(a=1, b=[2]),
    "defaultdict": collections.defaultdict(list, a=[1]),
    "deque": collections.deque([1, 2, 3], maxlen=5),
    "counter": collections.Counter("aab"),
    "namedtuple": Point(1, "y"),
    "enum": Color.RED,
    "partial": functools.partial(int, base=2),
    "range": range(1, 10, 2),
    "slice": slice(1, None, 3),
    "complex": complex(1, -2),
    "getstate": WithGetstate(),
    "slots-with-state": SlottedWithState(),
    "kwonly-new": KwOnlyNew(a=5),
    "metaclass": WithMeta,
    "metaclass-instance": WithMeta(),
    "plain": Plain(),
    "bound-builtin": [1].append,
    "str-method": "abc".upper,
    "classmethod": dict.fromkeys,
    "list-subclass": ListSub([1, 2]),
    "dict-subclass": DictSub(a=1),
    "set-of-tuples": {(1, 2), (3, "4")},
    "frozenset": frozenset({"a", 1}),
    "recursive": recursive_mix(),
    "types": [int, type(None), type(...), type(NotImplemented), len, functools.reduce],
    "bytes-family": [b"", b"x" * 300, bytearray(b"y" * 300), "é" * 300],
}


@pytest.mark.parametrize("protocol", range(6))
@pytest.mark.parametrize("name", list(OBJECTS))
def test_everyday_objects(name, protocol):
    out = _korvex.dumps(OBJECTS[name], protocol)
    check_stream(out, protocol)
    f = io.BytesIO()
    _korvex.dump(OBJECTS[name], f, protocol)
    assert f.getvalue() == out


@pytest.mark.parametrize("protocol", range(2, 6))
def test_slots_without_getstate(protocol):
    check_stream(_korvex.dumps(Slotted(), protocol), protocol)


def test_checker_rejects_what_it_should():
    # the walker itself: a protocol 4 opcode in a protocol 2 stream, a fetch of nothing
    with pytest.raises(AssertionError):
        check_stream(bytes.fromhex("80 02 8c 01 61 2e"), 2)
    with pytest.raises(AssertionError):
        check_stream(bytes.fromhex("80 02 68 00 2e"), 2)


scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(allow_nan=True), st.text(), st.binary(),
    st.integers(min_value=-(2**600), max_value=2**600),
)
values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=6),
        st.tuples(inner, inner),
        st.lists(inner, max_size=4).map(tuple),
        st.dictionaries(st.one_of(st.text(max_size=3), st.integers()), inner, max_size=5),
        st.frozensets(st.one_of(st.integers(), st.text(max_size=3)), max_size=5),
        st.sets(st.integers(), max_size=5),
        st.binary().map(bytearray),
    ),
    max_leaves=30,
)


@settings(max_examples=150, deadline=None)
@given(value=values, protocol=st.integers(min_value=0, max_value=5))
def test_random_values_give_well_formed_streams(value, protocol):
    out = _korvex.dumps(value, protocol)
    check_stream(out, protocol)
    f = io.BytesIO()
    _korvex.dump(value, f, protocol)
    assert f.getvalue() == out
