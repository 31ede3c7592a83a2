"""Reduce values: validation, REDUCE / NEWOBJ / NEWOBJ_EX, items, state and repair."""
import copyreg
import io

import pytest

import _korvex
from _korvex import Pickler, PicklingError

MOD = __name__.encode()


def h(s):
    return bytes.fromhex(s)


def frame(body):
    if len(body) < 4:
        return body
    return b"\x95" + len(body).to_bytes(8, "little") + body


def glob(name):
    """GLOBAL for a name of this module (protocols 0 to 3)."""
    return b"c" + MOD + b"\n" + name.encode() + b"\n"


def short_str(s):
    return bytes([0x8C, len(s)]) + s.encode() + b"\x94"


def dumps_nofix(obj, protocol):
    return _korvex.dumps(obj, protocol, fix_imports=False)


def ident(*args):
    return args


def setter(obj, state):
    pass


class Cls:
    pass


class Reduces:
    """An object whose reduce value is given by the test."""

    def __init__(self, value):
        self.value = value

    def __reduce__(self):
        return self.value


class ReduceEx:
    def __reduce_ex__(self, protocol):
        return (ident, (protocol,))


# ---------------------------------------------------------------- the forms

def test_reduce_with_function_and_empty_tuple():
    obj = Reduces((ident, ()))
    assert dumps_nofix(obj, 2) == h("80 02") + glob("ident") + h("71 00 29 52 71 01 2e")


def test_reduce_ex_receives_the_protocol():
    assert dumps_nofix(ReduceEx(), 3) == h("80 03") + glob("ident") + h("71 00 4b 03 85 71 01 52 71 02 2e")
    assert dumps_nofix(ReduceEx(), 0) == glob("ident") + b"p0\n(I0\ntp1\nRp2\n."


@pytest.mark.parametrize(
    "protocol, expected",
    [
        # cls, the tuple (1, 2), NEWOBJ, memo store
        (2, h("80 02") + glob("Reduces") + h("71 00 4b 01 4b 02 86 71 01 81 71 02 2e")),
        # protocol 1 has no NEWOBJ: the callable by reference, the whole tuple, REDUCE
        (1, b"ccopyreg\n__newobj__\nq\x00(" + glob("Reduces") + h("71 01 4b 01 4b 02 74 71 02 52 71 03 2e")),
    ],
    ids=["p2", "p1"],
)
def test_newobj(protocol, expected):
    r = Reduces((copyreg.__newobj__, (Reduces, 1, 2)))
    assert dumps_nofix(r, protocol) == expected


class Proxy:
    """Claims to be a Cls through its __class__ attribute."""

    @property
    def __class__(self):
        return Cls

    def __reduce__(self):
        return (copyreg.__newobj__, (Cls,))


def test_newobj_class_check_uses_dunder_class():
    assert dumps_nofix(Proxy(), 2) == h("80 02") + glob("Cls") + h("71 00 29 81 71 01 2e")


def test_any_callable_named_newobj_is_special():
    def __newobj__(cls, *args):
        return cls.__new__(cls, *args)

    r = Reduces((__newobj__, (Reduces, 5)))
    assert dumps_nofix(r, 2) == h("80 02") + glob("Reduces") + h("71 00 4b 05 85 71 01 81 71 02 2e")


def test_newobj_ex_protocol4():
    r = Reduces((copyreg.__newobj_ex__, (Reduces, (1,), {"k": 2})))
    body = (short_str(__name__) + short_str("Reduces") + h("93 94 4b 01 85 94 7d 94") + short_str("k")
            + h("4b 02 73 92 94 2e"))
    assert _korvex.dumps(r, 4) == h("80 04") + frame(body)


@pytest.mark.parametrize("protocol", [2, 3])
def test_newobj_ex_below_protocol4_is_a_partial(protocol):
    r = Reduces((copyreg.__newobj_ex__, (Reduces, (1,), {"k": 2})))
    out = dumps_nofix(r, protocol)
    # a functools.partial object, an empty tuple, REDUCE, the memo store
    assert out.startswith(h("80") + bytes([protocol]) + b"cfunctools\npartial\n")
    assert out[-5:] == h("29 52 71") + out[-2:-1] + b"."


# ---------------------------------------------------------------- items and state

@pytest.mark.parametrize(
    "value, protocol, tail",
    [
        # state None: nothing after the memo store
        ((ident, (), None), 2, "71 01"),
        ((ident, (), None, None, None, None), 2, "71 01"),
        ((ident, (), 7), 2, "71 01 4b 07 62"),
        ((ident, (), 7), 0, "p1\nI7\nb"),
        ((ident, (), None, iter([])), 2, "71 01"),
        ((ident, (), None, iter([1])), 2, "71 01 4b 01 61"),
        ((ident, (), None, iter([1, 2])), 2, "71 01 28 4b 01 4b 02 65"),
        ((ident, (), None, iter([1, 2])), 0, "p1\nI1\naI2\na"),
        ((ident, (), None, None, iter([(1, 2)])), 2, "71 01 4b 01 4b 02 73"),
        ((ident, (), None, None, iter([(1, 2), (3, 4)])), 2, "71 01 28 4b 01 4b 02 4b 03 4b 04 75"),
        ((ident, (), None, None, iter([(1, 2), (3, 4)])), 0, "p1\nI1\nI2\nsI3\nI4\ns"),
        # list items, then dict items, then the state
        ((ident, (), 9, iter([1]), iter([(2, 3)])), 2, "71 01 4b 01 61 4b 02 4b 03 73 4b 09 62"),
    ],
    ids=["state-none", "six-nones", "state", "state-p0", "no-items", "one-item", "two-items", "items-p0",
         "one-pair", "two-pairs", "pairs-p0", "all-three"],
)
def test_items_and_state(value, protocol, tail):
    out = dumps_nofix(Reduces(value), protocol)
    if protocol == 0:
        assert out == glob("ident") + b"p0\n(tR" + tail.encode() + b"."
    else:
        assert out == h("80 02") + glob("ident") + h("71 00 29 52" + tail + "2e")


def test_state_setter():
    r = Reduces((ident, (), 7, None, None, setter))
    # after the memo store: setter, fetch of the object, state, TUPLE2, REDUCE, POP
    assert dumps_nofix(r, 2) == (h("80 02") + glob("ident") + h("71 00 29 52 71 01") + glob("setter")
                                 + h("71 02 68 01 4b 07 86 52 30 2e"))


@pytest.mark.parametrize(
    "n, expected",
    [
        (1000, "28" + "4b 00 " * 1000 + "65"),
        (1001, "28" + "4b 00 " * 1000 + "65 4b 00 61"),
        (1002, "28" + "4b 00 " * 1000 + "65 28 4b 00 4b 00 65"),
    ],
    ids=["1000", "1001", "1002"],
)
def test_list_items_batches(n, expected):
    r = Reduces((ident, (), None, iter([0] * n)))
    assert dumps_nofix(r, 2) == h("80 02") + glob("ident") + h("71 00 29 52 71 01" + expected + "2e")


def test_dict_items_batches():
    r = Reduces((ident, (), None, None, iter([(0, 0)] * 1001)))
    expected = "28" + "4b 00 4b 00 " * 1000 + "75 4b 00 4b 00 73"
    assert dumps_nofix(r, 2) == h("80 02") + glob("ident") + h("71 00 29 52 71 01" + expected + "2e")


class SelfInArgs:
    """Its argument tuple holds a list that holds the object itself."""

    def __init__(self):
        self.box = [self]

    def __reduce__(self):
        return (ident, (self.box,), "state")


def test_object_written_during_its_own_arguments():
    # ident q0; box q1; inner object: h0, (h1,) q2, REDUCE q3, state BUILD; APPEND;
    # outer: (box,) q5, REDUCE, then POP and a fetch of the inner one; no second state
    expected = (h("80 02") + glob("ident") + h("71 00 5d 71 01 68 00 68 01 85 71 02 52 71 03 58 05 00 00 00")
                + b"state" + h("71 04 62 61 85 71 05 52 30 68 03 2e"))
    assert dumps_nofix(SelfInArgs(), 2) == expected


# ---------------------------------------------------------------- validation

class Iterable:
    def __iter__(self):
        return iter([])


@pytest.mark.leakcheck
@pytest.mark.parametrize(
    "value, protocol, message",
    [
        ((ident,), 2, "tuple returned by __reduce__ must contain 2 through 6 elements"),
        ((ident, (), None, None, None, None, None), 2, "tuple returned by __reduce__ must contain 2 through 6 elements"),
        ((1, ()), 2, "first item of the tuple returned by __reduce__ must be callable"),
        ((ident, [1]), 2, "second item of the tuple returned by __reduce__ must be a tuple"),
        ((ident, (), None, [1]), 2, "fourth element of the tuple returned by __reduce__ must be an iterator, not list"),
        ((ident, (), None, Iterable()), 2,
         "fourth element of the tuple returned by __reduce__ must be an iterator, not Iterable"),
        ((ident, (), None, None, {1: 2}), 2,
         "fifth element of the tuple returned by __reduce__ must be an iterator, not dict"),
        ((ident, (), 1, None, None, 5), 2,
         "sixth element of the tuple returned by __reduce__ must be a function, not int"),
        ((copyreg.__newobj_ex__, (Cls, ())), 4, "length of the NEWOBJ_EX argument tuple must be exactly 3, not 2"),
        ((copyreg.__newobj_ex__, (1, (), {})), 4,
         "first item from NEWOBJ_EX argument tuple must be a class, not int"),
        ((copyreg.__newobj_ex__, (Cls, [], {})), 4,
         "second item from NEWOBJ_EX argument tuple must be a tuple, not list"),
        ((copyreg.__newobj_ex__, (Cls, (), [])), 2,
         "third item from NEWOBJ_EX argument tuple must be a dict, not list"),
        ((copyreg.__newobj__, ()), 2, "__newobj__ arglist is empty"),
        ((copyreg.__newobj__, (1,)), 2, "args[0] from __newobj__ args is not a type"),
        ((copyreg.__newobj__, (Cls,)), 2, "args[0] from __newobj__ args has the wrong class"),
    ],
    ids=["one-item", "seven-items", "not-callable", "args-list", "listitems-list", "listitems-iterable",
         "dictitems-dict", "setter-int", "ex-len", "ex-cls", "ex-args", "ex-kwargs", "newobj-empty",
         "newobj-not-type", "newobj-wrong-class"],
)
def test_reduce_value_errors(value, protocol, message):
    f = io.BytesIO()
    p = Pickler(f, protocol)
    with pytest.raises(PicklingError) as info:
        p.dump(Reduces(value))
    assert str(info.value) == message
    # the checks run before anything of the object is written
    assert f.getvalue() == b""
    p.dump(None)
    assert f.getvalue().endswith(b"N.")


@pytest.mark.leakcheck
@pytest.mark.parametrize("protocol", [0, 1, 2])
@pytest.mark.parametrize("bad", [(1, 2, 3), [1, 2], 5], ids=["3-tuple", "list", "int"])
def test_dict_items_must_be_pairs(protocol, bad):
    r = Reduces((ident, (), None, None, iter([(1, 2), bad])))
    with pytest.raises(TypeError) as info:
        dumps_nofix(r, protocol)
    assert str(info.value) == "dict items iterator must return 2-tuples"


def test_bad_first_pair_fails_before_mark():
    r = Reduces((ident, (), None, None, iter([(1, 2, 3)])))
    f = io.BytesIO()
    with pytest.raises(TypeError):
        Pickler(f, 2).dump(r)


class Exploding:
    def __iter__(self):
        return self

    def __next__(self):
        raise ZeroDivisionError("iterator")


@pytest.mark.leakcheck
@pytest.mark.parametrize("position", [3, 4], ids=["list-items", "dict-items"])
def test_iterator_errors_propagate(position):
    value = [ident, (), None, None, None]
    value[position] = Exploding()
    with pytest.raises(ZeroDivisionError):
        dumps_nofix(Reduces(tuple(value)), 2)


@pytest.mark.leakcheck
def test_lookup_error_for_dunder_name_propagates():
    class BadName:
        def __call__(self):
            pass

        @property
        def __name__(self):
            raise KeyError("no name")

    with pytest.raises(KeyError):
        dumps_nofix(Reduces((BadName(), ())), 2)
