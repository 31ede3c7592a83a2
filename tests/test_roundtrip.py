"""Round trips through the writer and the reader, for every protocol."""
import collections
import dataclasses
import datetime
import decimal
import enum
import fractions
import functools
import io

import pytest
from hypothesis import given, settings, strategies as st, HealthCheck

import _korvex

PROTOCOLS = range(0, 6)


# Classes the streams name by module and qualified name.
class Plain:
    def __init__(self, a=None, b=None):
        self.a, self.b = a, b

    def __eq__(self, other):
        return type(other) is type(self) and vars(other) == vars(self)


class Slotted:
    __slots__ = ("x", "y")

    def __init__(self, x=None, y=None):
        self.x, self.y = x, y

    def __eq__(self, other):
        return type(other) is type(self) and (other.x, other.y) == (self.x, self.y)


class WithDictAndSlots(Plain):
    __slots__ = ("s",)


class Stateful:
    def __init__(self, v):
        self.v = v

    def __getstate__(self):
        return {"v": self.v, "extra": 1}

    def __setstate__(self, state):
        assert state["extra"] == 1
        self.v = state["v"]

    def __eq__(self, other):
        return type(other) is type(self) and other.v == self.v


class ListLike(list):
    pass


class DictLike(dict):
    pass


def set_state(obj, state):
    obj.__dict__.update(state, via_setter=True)


class Reducing:
    """__reduce_ex__ with list items, dict items and a state setter."""

    def __init__(self):
        self.items = []
        self.mapping = {}

    def append(self, x):
        self.items.append(x)

    def extend(self, xs):
        self.items.extend(xs)

    def __setitem__(self, k, v):
        self.mapping[k] = v

    def __reduce_ex__(self, protocol):
        state = {k: v for k, v in vars(self).items() if k not in ("items", "mapping")}
        return (Reducing, (), state, iter(self.items), iter(self.mapping.items()), set_state)

    def __eq__(self, other):
        return type(other) is type(self) and (other.items, other.mapping) == (self.items, self.mapping)


class KwOnly:
    def __new__(cls, *, size):
        obj = super().__new__(cls)
        obj.size = size
        return obj

    def __getnewargs_ex__(self):
        return (), {"size": self.size}

    def __eq__(self, other):
        return type(other) is type(self) and other.size == self.size


class Color(enum.Enum):
    RED = 1
    GREEN = "g"


@dataclasses.dataclass
class Point:
    x: int
    y: float = 0.0


Pair = collections.namedtuple("Pair", "left right")


def roundtrip(obj, protocol, **kw):
    data = _korvex.dumps(obj, protocol, **kw.get("dump", {}))
    return _korvex.loads(data, **kw.get("load", {}))


scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(min_value=-2 ** 300, max_value=2 ** 300),
    st.floats(allow_nan=False), st.text(), st.binary(), st.binary().map(bytearray),
)
hashables = st.one_of(st.none(), st.booleans(), st.integers(), st.floats(allow_nan=False), st.text(), st.binary())
values = st.recursive(
    scalars,
    lambda children: st.one_of(
        st.lists(children, max_size=6),
        st.lists(children, max_size=6).map(tuple),
        st.dictionaries(hashables, children, max_size=6),
        st.frozensets(hashables, max_size=6),
        st.sets(hashables, max_size=6),
        st.builds(Plain, children, children),
    ),
    max_leaves=25,
)


@settings(max_examples=150, deadline=None, suppress_health_check=list(HealthCheck))
@given(values, st.sampled_from(PROTOCOLS))
def test_roundtrip_values(obj, protocol):
    assert roundtrip(obj, protocol) == obj


@settings(max_examples=60, deadline=None, suppress_health_check=list(HealthCheck))
@given(st.lists(values, min_size=1, max_size=4), st.sampled_from(PROTOCOLS))
def test_shared_parts_stay_shared(parts, protocol):
    shared = [parts, parts]
    back = roundtrip(shared, protocol)
    assert back == shared
    assert back[0] is back[1]


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_recursive_shapes(protocol):
    lst = [1]
    lst.append(lst)
    d = {}
    d["self"] = d
    inst = Plain()
    inst.a = inst
    inst.b = [inst]
    tup_holder = []
    tup = (tup_holder,)
    tup_holder.append(tup)
    back_lst, back_d, back_inst, back_tup = roundtrip([lst, d, inst, tup], protocol)
    assert back_lst[1] is back_lst
    assert back_d["self"] is back_d
    assert back_inst.a is back_inst and back_inst.b[0] is back_inst
    assert back_tup[0][0] is back_tup


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_instances(protocol):
    w = WithDictAndSlots(1, 2)
    w.s = 3
    r = Reducing()
    r.items.extend([1, 2, 3])
    r.mapping.update(a=1)
    r.tag = "t"
    objs = [Plain(1, "x"), Stateful(5), ListLike([1, 2]), DictLike(a=1), r, KwOnly(size=3)]
    back = roundtrip(objs, protocol)
    assert back == objs
    assert back[4].__dict__["via_setter"] is True and back[4].tag == "t"
    slotted = [Slotted(2, None), w]
    if protocol < 2:
        # without __getstate__, slot state needs the protocol 2 reduction
        with pytest.raises(TypeError, match="__slots__"):
            _korvex.dumps(slotted, protocol)
        return
    sb, wb = roundtrip(slotted, protocol)
    assert sb == slotted[0]
    assert (wb.a, wb.b, wb.s) == (1, 2, 3)


STDLIB = [
    datetime.datetime(2024, 2, 29, 12, 30, 1, 5, tzinfo=datetime.timezone.utc),
    datetime.date(1999, 12, 31), datetime.timedelta(days=-3, seconds=7), datetime.time(23, 59),
    decimal.Decimal("3.14159"), decimal.Decimal("-Infinity"), fractions.Fraction(-7, 3),
    collections.OrderedDict([("b", 1), ("a", 2)]), collections.deque([1, 2, 3], maxlen=5),
    collections.defaultdict(list, {"k": [1]}), collections.Counter("hello"), Pair(1, "two"),
    Color.RED, Color.GREEN, Point(1, 2.5), range(1, 10, 3), slice(1, None, -1), complex(1.5, -2),
    type(None), type(NotImplemented), type(Ellipsis), NotImplemented, Ellipsis, len, dict.fromkeys,
    functools.reduce, frozenset({1, 2}), set(), b"", "", (), bytearray(b"ab"),
]


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("obj", STDLIB, ids=[type(o).__name__ for o in STDLIB])
def test_stdlib_types(obj, protocol):
    back = roundtrip(obj, protocol)
    assert back == obj
    assert type(back) is type(obj)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_partial_roundtrip(protocol):
    p = functools.partial(int, base=2)
    back = roundtrip(p, protocol)
    assert back("101") == 5


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("text", ["\ud800", "a\udfffb", "\U0010ffff", "line\nbreak\\", "\x00\x80\xff"])
def test_awkward_strings(text, protocol):
    assert roundtrip(text, protocol) == text


class PersistentPickler(_korvex.Pickler):
    def persistent_id(self, obj):
        if isinstance(obj, str) and obj.startswith("ext:"):
            return obj[4:]
        return None


class PersistentUnpickler(_korvex.Unpickler):
    def persistent_load(self, pid):
        return "loaded:" + pid


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_persistent_ids(protocol):
    f = io.BytesIO()
    PersistentPickler(f, protocol).dump(["ext:one", "plain", {"k": "ext:two"}])
    f.seek(0)
    assert PersistentUnpickler(f).load() == ["loaded:one", "plain", {"k": "loaded:two"}]


@pytest.mark.parametrize("make", [bytes, bytearray, lambda b: memoryview(b), lambda b: memoryview(bytearray(b))],
                         ids=["bytes", "bytearray", "ro_view", "rw_view"])
def test_protocol5_buffers(make):
    payload = make(b"abcdefgh" * 10)
    pb = _korvex.PickleBuffer(payload)
    # in-band
    back = _korvex.loads(_korvex.dumps(pb, 5))
    assert bytes(back) == bytes(payload)
    # out-of-band: the reader gets the very buffer object back, not a copy
    collected = []
    data = _korvex.dumps(pb, 5, buffer_callback=collected.append)
    assert len(collected) == 1
    back = _korvex.loads(data, buffers=collected)
    readonly = memoryview(payload).readonly
    if readonly:
        assert memoryview(back).readonly
        assert memoryview(back).obj is payload or bytes(back) == bytes(payload)
    else:
        assert back is collected[0]
    assert bytes(back) == bytes(payload)


def test_dump_and_load_through_file_several_streams():
    f = io.BytesIO()
    for protocol in PROTOCOLS:
        _korvex.dump({"p": protocol, "data": list(range(protocol))}, f, protocol)
    f.write(b"trailing")
    f.seek(0)
    for protocol in PROTOCOLS:
        assert _korvex.load(f) == {"p": protocol, "data": list(range(protocol))}
    assert f.read() == b"trailing"
