"""Instances of ordinary classes: written from the default reduction, restored by BUILD, with hooks that change the class or the state on the way."""
import copyreg
import io
import sys

import pytest

import _korvex
from _korvex import Pickler


def h(s):
    return bytes.fromhex(s)


def text(s):
    return s.encode("ascii")


class P:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Base:
    pass


class Child(Base):
    pass


class WithSlots:
    __slots__ = ("a", "__dict__")


class WithGetstate(P):
    def __getstate__(self):
        return {"g": 1}


class WithReduceEx(P):
    def __reduce_ex__(self, proto):
        return (P, ())


class WithReduce(P):
    def __reduce__(self):
        return (P, ())


class WithNewargs(P):
    def __new__(cls, *args):
        return super().__new__(cls)

    def __getnewargs__(self):
        return (5,)


class WithNewargsEx(WithNewargs):
    def __getnewargs_ex__(self):
        return ((6,), {})


class WithGetattr(P):
    def __getattr__(self, name):
        if name == "__getstate__":
            return lambda: {"via": "getattr"}
        raise AttributeError(name)


class WithClassProperty(P):
    @property
    def __class__(self):
        return P


class DictSub(dict):
    pass


class General(Pickler):
    """Takes the general path for every object: the hook is consulted and declines."""

    def reducer_override(self, obj):
        return NotImplemented


def general_dumps(obj, protocol):
    f = io.BytesIO()
    General(f, protocol).dump(obj)
    return f.getvalue()


def frame(body):
    return h("95") + len(body).to_bytes(8, "little") + body


def short_str(s):
    data = s.encode("utf-8")
    return h("8c") + bytes([len(data)]) + data + h("94")


@pytest.mark.leakcheck
def test_protocol_2_stream():
    obj = P(a=1)
    # PROTO 2; GLOBAL module P, BINPUT 0; EMPTY_TUPLE; NEWOBJ; BINPUT 1; EMPTY_DICT, BINPUT 2;
    # BINUNICODE 'a', BINPUT 3; BININT1 1; SETITEM; BUILD; STOP
    expected = (h("80 02 63") + text(__name__) + h("0a") + text("P") + h("0a 71 00 29 81 71 01 7d 71 02")
                + h("58 01 00 00 00") + text("a") + h("71 03 4b 01 73 62 2e"))
    assert _korvex.dumps(obj, 2) == expected


@pytest.mark.leakcheck
def test_protocol_4_stream():
    obj = P(a=1, b="x")
    # module and name strs, STACK_GLOBAL, MEMOIZE; EMPTY_TUPLE NEWOBJ MEMOIZE; EMPTY_DICT MEMOIZE MARK
    # 'a' BININT1 1 'b' 'x' SETITEMS; BUILD; STOP
    body = (short_str(__name__) + short_str("P") + h("93 94 29 81 94 7d 94 28") + short_str("a") + h("4b 01")
            + short_str("b") + short_str("x") + h("75 62 2e"))
    assert _korvex.dumps(obj, 4) == h("80 04") + frame(body)


def test_instance_without_state_has_no_build():
    body = short_str(__name__) + short_str("Base") + h("93 94 29 81 94 2e")
    assert _korvex.dumps(Base(), 4) == h("80 04") + frame(body)


def make_with_instance_getstate():
    obj = P(a=1)
    obj.__getstate__ = lambda: {"inst": 2}
    return obj


def make_with_nonstr_key():
    obj = P(a=1)
    obj.__dict__[7] = "seven"
    return obj


def make_with_dict_subclass():
    obj = P()
    obj.__dict__ = DictSub(a=1)
    return obj


def make_emptied():
    obj = P(a=1)
    del obj.a
    return obj


def make_slots():
    obj = WithSlots()
    obj.a = 1
    obj.b = 2
    return obj


SHAPES = {
    "plain": lambda: P(a=1, b=[1, 2], c={"k": "v"}),
    "no dict yet": Base,
    "emptied dict": make_emptied,
    "subclass": lambda: Child(),
    "slots": make_slots,
    "getstate": lambda: WithGetstate(a=1),
    "reduce_ex": lambda: WithReduceEx(a=1),
    "reduce": lambda: WithReduce(a=1),
    "getnewargs": lambda: WithNewargs(),
    "getnewargs_ex": lambda: WithNewargsEx(),
    "getattr": lambda: WithGetattr(a=1),
    "class property": lambda: WithClassProperty(a=1),
    "instance getstate": make_with_instance_getstate,
    "non-str key": make_with_nonstr_key,
    "dict subclass": make_with_dict_subclass,
    "shared": lambda: [P(a=1)] * 3,
}


def outcome(fn):
    try:
        return fn()
    except Exception as exc:
        return type(exc), str(exc)


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
@pytest.mark.parametrize("shape", list(SHAPES), ids=list(SHAPES))
def test_same_bytes_as_the_general_path(shape, protocol):
    make = SHAPES[shape]
    assert outcome(lambda: _korvex.dumps(make(), protocol)) == outcome(lambda: general_dumps(make(), protocol))


@pytest.mark.parametrize("protocol", [0, 1])
def test_low_protocols_use_the_reduce_value(protocol):
    obj = P(a=1)
    assert _korvex.dumps(obj, protocol) == general_dumps(obj, protocol)
    assert _korvex.loads(_korvex.dumps(obj, protocol)).__dict__ == {"a": 1}


def test_class_changes_between_dumps():
    class Local(P):
        pass

    Local.__qualname__ = "Local"
    globals()["Local"] = Local
    try:
        obj = Local(a=1)
        before = _korvex.dumps(obj, 4)
        assert before == general_dumps(obj, 4)
        Local.__getstate__ = lambda self: {"changed": True}
        assert _korvex.dumps(obj, 4) == general_dumps(obj, 4) != before
        del Local.__getstate__
        assert _korvex.dumps(obj, 4) == before
        # a change to a base reaches the subclass too
        P.__reduce_ex__ = lambda self, proto: (P, ())
        try:
            assert _korvex.dumps(obj, 4) == general_dumps(obj, 4) != before
        finally:
            del P.__reduce_ex__
        assert _korvex.dumps(obj, 4) == before
    finally:
        del globals()["Local"]


def renamed_newobj(cls, *args):
    return cls.__new__(cls, *args)


def test_renamed_newobj_gives_reduce():
    original = copyreg.__newobj__
    copyreg.__newobj__ = renamed_newobj
    try:
        obj = P(a=1)
        data = _korvex.dumps(obj, 4)
        assert data == general_dumps(obj, 4)
        assert h("52") in data and h("81") not in data
    finally:
        copyreg.__newobj__ = original


class Swapper(P):
    pass


class Other(P):
    pass


class Hook(Pickler):
    """persistent_id that, when the class of the instance comes by, changes the instance."""

    def __init__(self, f, protocol, target, action):
        super().__init__(f, protocol)
        self.target, self.action = target, action

    def persistent_id(self, obj):
        if obj is Swapper and self.target is not None:
            target, self.target = self.target, None
            self.action(target)
        return None


class GeneralHook(Hook):
    def reducer_override(self, obj):
        return NotImplemented


def swap_class(obj):
    obj.__class__ = Other


def replace_dict(obj):
    obj.__dict__ = {"new": 1}


def clear_dict(obj):
    obj.__dict__.clear()


def add_getstate(obj):
    Swapper.__getstate__ = lambda self: {"late": 1}


@pytest.mark.parametrize("action", [swap_class, replace_dict, clear_dict, add_getstate],
                         ids=["swap class", "replace dict", "clear dict", "add getstate"])
@pytest.mark.parametrize("protocol", [2, 4])
def test_hook_changes_the_instance_while_its_class_is_written(action, protocol):
    results = []
    for cls in (Hook, GeneralHook):
        obj = Swapper(a=1, b="two")
        f = io.BytesIO()
        try:
            cls(f, protocol, obj, action).dump([obj, obj])
        finally:
            if "__getstate__" in vars(Swapper):  # object has its own from 3.11
                del Swapper.__getstate__
        results.append(f.getvalue())
    assert results[0] == results[1]


class Drop(Pickler):
    """Drops the last references to the instance's class while the class is being written."""

    def persistent_id(self, o):
        if isinstance(o, type) and o.__name__ == "Gone" and self.victim is not None:
            self.victim.__class__ = Other
            self.victim = None
            globals().pop("Gone", None)
        return None


class GeneralDrop(Drop):
    def reducer_override(self, obj):
        return NotImplemented


@pytest.mark.parametrize("pickler", [Drop, GeneralDrop], ids=["fast", "general"])
def test_class_freed_while_its_instance_is_written(pickler):
    cls = type("Gone", (P,), {"__module__": __name__})
    globals()["Gone"] = cls
    obj = cls(a=1)
    p = pickler(io.BytesIO(), 4)
    p.victim = obj
    del cls
    with pytest.raises(_korvex.PicklingError) as info:
        p.dump(obj)
    assert "attribute lookup Gone on" in str(info.value)
    assert type(obj) is Other


# -- the reader side: BUILD with a dict state


class Restored:
    pass


def build_stream(state_body):
    """PROTO 2; GLOBAL this module Restored; EMPTY_TUPLE NEWOBJ; the state; BUILD; STOP."""
    return h("80 02 63") + text(__name__) + h("0a") + text("Restored") + h("0a 29 81") + state_body + h("62 2e")


def test_build_interns_keys_and_keeps_order():
    # EMPTY_DICT MARK 'zeta' 1 'alpha' 2 SETITEMS
    body = h("7d 28 58 04 00 00 00") + text("zeta") + h("4b 01 58 05 00 00 00") + text("alpha") + h("4b 02 75")
    obj = _korvex.loads(build_stream(body))
    assert list(obj.__dict__) == ["zeta", "alpha"]
    for key in obj.__dict__:
        assert key is sys.intern(key)


def test_build_keeps_non_str_keys_and_existing_entries():
    class Seeded(Restored):
        def __new__(cls):
            self = super().__new__(cls)
            self.old = 0
            return self

    globals()["Seeded"] = Seeded
    Seeded.__qualname__ = "Seeded"
    try:
        # EMPTY_DICT MARK 5 'x' 'old' 9 SETITEMS
        body = h("7d 28 4b 05 58 01 00 00 00") + text("x") + h("58 03 00 00 00") + text("old") + h("4b 09 75")
        data = h("80 02 63") + text(__name__) + h("0a") + text("Seeded") + h("0a 29 81") + body + h("62 2e")
        obj = _korvex.loads(data)
        assert obj.__dict__ == {"old": 9, 5: "x"}
        assert list(obj.__dict__) == ["old", 5]
    finally:
        del globals()["Seeded"]


def test_build_calls_a_setstate_added_after_a_first_load():
    body = h("7d 58 01 00 00 00") + text("a") + h("4b 01 73")  # EMPTY_DICT 'a' 1 SETITEM
    data = build_stream(body)
    assert _korvex.loads(data).__dict__ == {"a": 1}
    calls = []
    Restored.__setstate__ = lambda self, state: calls.append(state)
    try:
        obj = _korvex.loads(data)
        assert calls == [{"a": 1}] and obj.__dict__ == {}
    finally:
        del Restored.__setstate__
    assert _korvex.loads(data).__dict__ == {"a": 1}


def test_build_uses_an_instance_setstate():
    # The class creates instances that carry their own __setstate__.
    seen = []

    class Carrier(Restored):
        def __new__(cls):
            self = super().__new__(cls)
            self.__dict__["__setstate__"] = seen.append
            return self

    globals()["Carrier"] = Carrier
    Carrier.__qualname__ = "Carrier"
    try:
        body = h("7d 58 01 00 00 00") + text("a") + h("4b 01 73")
        data = h("80 02 63") + text(__name__) + h("0a") + text("Carrier") + h("0a 29 81") + body + h("62 2e")
        obj = _korvex.loads(data)
        assert seen == [{"a": 1}] and "a" not in obj.__dict__
    finally:
        del globals()["Carrier"]


@pytest.mark.leakcheck
def test_round_trip_of_many_instances():
    objs = [P(a=i, b="s%d" % i) for i in range(50)] + [Child(), Base()]
    for protocol in (2, 4, 5):
        back = _korvex.loads(_korvex.dumps(objs, protocol))
        assert [type(o) for o in back] == [type(o) for o in objs]
        assert [o.__dict__ for o in back] == [o.__dict__ for o in objs]
