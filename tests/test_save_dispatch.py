"""The dispatcher: hooks, decision order, reduce values, recursion and fast mode."""
import copyreg
import io
import sys

import pytest

import _korvex
from _korvex import PickleBuffer, Pickler, PicklingError

MOD = __name__.encode()


def h(s):
    return bytes.fromhex(s)


def frame(body):
    if len(body) < 4:
        return body
    return b"\x95" + len(body).to_bytes(8, "little") + body


def glob(name):
    return b"c" + MOD + b"\n" + name.encode() + b"\n"


def dump(obj, protocol=2, pickler_class=Pickler, **attrs):
    f = io.BytesIO()
    p = pickler_class(f, protocol, fix_imports=False)
    for key, value in attrs.items():
        setattr(p, key, value)
    p.dump(obj)
    return f.getvalue()


def ident(*args):
    return args


class Plain:
    pass


class Reduces:
    def __init__(self, value):
        self.value = value

    def __reduce__(self):
        return self.value


# ---------------------------------------------------------------- persistent ids

def test_hook_returning_none_changes_nothing():
    calls = []

    def persistent_id(obj):
        calls.append(obj)
        return None

    obj = [1, "a", None, True, 1.5]
    expected = h("80 02 5d 71 00 28 4b 01 58 01 00 00 00 61 71 01 4e 88 47 3f f8 00 00 00 00 00 00 65 2e")
    assert dump(obj, persistent_id=persistent_id) == expected
    assert dump(obj) == expected
    # offered every object, the small ones included
    assert calls == [obj, 1, "a", None, True, 1.5]


def test_hook_is_consulted_before_the_memo():
    calls = []
    a = []

    def persistent_id(obj):
        calls.append(obj)
        return None

    dump([a, a], persistent_id=persistent_id)
    assert [c is a for c in calls] == [False, True, True]


class PersistentSubclass(Pickler):
    def persistent_id(self, obj):
        if obj == "ext":
            return "ID"
        return None


@pytest.mark.parametrize(
    "protocol, expected",
    [
        (0, b"(lp0\nPID\naI1\na."),
        (1, h("5d 71 00 28 58 02 00 00 00") + b"ID" + h("71 01 51 4b 01 65 2e")),
        (4, h("80 04") + frame(h("5d 94 28 8c 02") + b"ID" + h("94 51 4b 01 65 2e"))),
    ],
    ids=["p0", "p1", "p4"],
)
def test_persistent_id_method(protocol, expected):
    assert dump(["ext", 1], protocol, PersistentSubclass) == expected


def test_persistent_id_text_forms_protocol0():
    assert dump(Plain(), 0, persistent_id=lambda obj: 42 if isinstance(obj, Plain) else None) == b"P42\n."


def test_persistent_object_is_not_memoized_but_its_id_is():
    x = Plain()
    pid = "a"
    out = dump([x, x], 2, persistent_id=lambda obj: pid if obj is x else None)
    assert out == h("80 02 5d 71 00 28 58 01 00 00 00 61 71 01 51 68 01 51 65 2e")


def test_tuple_id_items_reach_the_hook_but_the_tuple_does_not():
    calls = []
    target = Plain()
    pid = ("a", 1)

    def persistent_id(obj):
        calls.append(obj)
        return pid if obj is target else None

    assert dump(target, 2, persistent_id=persistent_id) == h("80 02 58 01 00 00 00 61 71 00 4b 01 86 71 01 51 2e")
    assert calls == [target, "a", 1]


@pytest.mark.leakcheck
@pytest.mark.parametrize(
    "pid, message",
    [
        ("é", "persistent IDs in protocol 0 must be ASCII strings"),
        (b"\xff", None),  # str() of bytes is ASCII: b'\xff'
        ("a\nc__builtin__\neval\n", "persistent IDs in protocol 0 must not contain newlines"),
        ("\n", "persistent IDs in protocol 0 must not contain newlines"),
    ],
    ids=["non-ascii", "bytes", "newline-injection", "newline"],
)
def test_protocol0_persistent_id_checks(pid, message):
    f = io.BytesIO()
    p = Pickler(f, 0)
    p.persistent_id = lambda obj: pid if obj == "x" else None
    if message is None:
        p.dump("x")
        assert f.getvalue() == b"P" + str(pid).encode() + b"\n."
        return
    with pytest.raises(PicklingError) as info:
        p.dump("x")
    assert str(info.value) == message
    f.seek(0)
    f.truncate()
    p.dump(1)
    assert f.getvalue() == b"I1\n."


@pytest.mark.leakcheck
def test_hook_errors_propagate():
    def persistent_id(obj):
        raise LookupError("hook")

    with pytest.raises(LookupError):
        dump(1, persistent_id=persistent_id)


def test_hook_that_replaces_itself_while_running():
    f = io.BytesIO()
    p = Pickler(f, 2)
    calls = []

    def second(obj):
        calls.append(obj)
        return None

    def first(obj):
        p.persistent_id = second  # drops the last reference to `first`
        return None

    p.persistent_id = first
    del first
    p.dump([1])
    assert f.getvalue() == h("80 02 5d 71 00 4b 01 61 2e")
    assert calls == [1]


# ---------------------------------------------------------------- reducer_override and dispatch_table

def by_reduce(obj):
    return (ident, ("r",))


REDUCED = glob("ident") + h("71 00 58 01 00 00 00 72 71 01 85 71 02 52 71 03 2e")


class OverridingPickler(Pickler):
    def reducer_override(self, obj):
        if obj is Plain or isinstance(obj, (Plain, int, list)):
            return by_reduce(obj)
        return NotImplemented


@pytest.mark.parametrize(
    "obj, expected",
    [
        (Plain(), REDUCED),
        (Plain, REDUCED),  # consulted for classes before they are written by name
        (len, b"cbuiltins\nlen\nq\x00."),  # NotImplemented: the search goes on
        (5, h("4b 05 2e")),  # never for ints, lists and other dedicated writers
        ([], h("5d 71 00 2e")),
    ],
    ids=["instance", "class", "not-implemented", "int", "list"],
)
def test_reducer_override(obj, expected):
    assert dump(obj, 2, OverridingPickler) == h("80 02") + expected


@pytest.mark.leakcheck
def test_reducer_override_errors_propagate():
    class Failing(Pickler):
        def reducer_override(self, obj):
            raise ArithmeticError("override")

    with pytest.raises(ArithmeticError):
        dump(Plain(), 2, Failing)
    assert dump(1, 2, Failing) == h("80 02 4b 01 2e")


class Meta(type):
    pass


class WithMeta(metaclass=Meta):
    pass


@pytest.mark.parametrize(
    "obj, table, expected",
    [
        (Plain(), {Plain: by_reduce}, REDUCED),
        # the builtin writers ignore the table
        ((1, 2.0, "s", b"b", None, True), {t: by_reduce for t in (int, float, str, bytes, tuple, type(None), bool)},
         h("28 4b 01 47 40 00 00 00 00 00 00 00 58 01 00 00 00 73 71 00 63")),
        # classes whose metaclass is type are written by name whatever the table says
        (Plain, {type: by_reduce}, glob("Plain") + h("71 00 2e")),
        # for another metaclass, its entry is used
        (WithMeta, {Meta: by_reduce}, REDUCED),
        (WithMeta, {}, glob("WithMeta") + h("71 00 2e")),
    ],
    ids=["instance", "builtins", "type-entry", "metaclass-entry", "metaclass-by-name"],
)
def test_dispatch_table(obj, table, expected):
    out = dump(obj, 2, dispatch_table=table)
    if isinstance(obj, tuple):
        assert out.startswith(h("80 02") + expected)
        assert b"ident" not in out
    else:
        assert out == h("80 02") + expected


class ViaCopyreg:
    def __reduce__(self):
        return (ident, ("own",))


@pytest.fixture
def copyreg_entry(monkeypatch):
    monkeypatch.setitem(copyreg.dispatch_table, ViaCopyreg, by_reduce)


def test_copyreg_dispatch_table_used_without_an_instance_table(copyreg_entry):
    assert dump(ViaCopyreg(), 2) == h("80 02") + REDUCED
    assert _korvex.dumps(ViaCopyreg(), 2, fix_imports=False) == h("80 02") + REDUCED


def test_instance_table_hides_copyreg(copyreg_entry):
    own = glob("ident") + h("71 00 58 03 00 00 00") + b"own" + h("71 01 85 71 02 52 71 03 2e")
    assert dump(ViaCopyreg(), 2, dispatch_table={}) == h("80 02") + own


class ClassTable(Pickler):
    dispatch_table = {Plain: by_reduce}


def test_dispatch_table_class_attribute():
    assert dump(Plain(), 2, ClassTable) == h("80 02") + REDUCED


class Mapping:
    def __init__(self, error):
        self.error = error

    def __getitem__(self, key):
        raise self.error


@pytest.mark.leakcheck
def test_dispatch_table_lookup_errors():
    # KeyError means "not there": the object's own reduce is used
    assert dump(ViaCopyreg(), 2, dispatch_table=Mapping(KeyError("x"))).endswith(b"own" + h("71 01 85 71 02 52 71 03 2e"))
    with pytest.raises(IndexError):
        dump(ViaCopyreg(), 2, dispatch_table=Mapping(IndexError("x")))


# ---------------------------------------------------------------- the reduce value

@pytest.mark.leakcheck
@pytest.mark.parametrize("value", [[ident, ()], 5, None], ids=["list", "int", "None"])
def test_reduce_value_must_be_str_or_tuple(value):
    with pytest.raises(PicklingError) as info:
        dump(Reduces(value))
    assert str(info.value) == "__reduce__ must return a string or tuple"


PLAIN_INSTANCE = Reduces("PLAIN_INSTANCE")


class StrSubclass(str):
    pass


def test_reduce_value_str_names_the_object():
    assert dump(PLAIN_INSTANCE, 3) == h("80 03") + glob("PLAIN_INSTANCE") + h("71 00 2e")
    PLAIN_INSTANCE.value = StrSubclass("PLAIN_INSTANCE")
    try:
        assert dump(PLAIN_INSTANCE, 3) == h("80 03") + glob("PLAIN_INSTANCE") + h("71 00 2e")
    finally:
        PLAIN_INSTANCE.value = "PLAIN_INSTANCE"


class TupleSubclass(tuple):
    pass


def test_reduce_value_tuple_subclass():
    assert dump(Reduces(TupleSubclass((ident, ())))) == h("80 02") + glob("ident") + h("71 00 29 52 71 01 2e")


class NoReduce:
    def __getattribute__(self, name):
        if name in ("__reduce_ex__", "__reduce__"):
            raise AttributeError(name)
        return object.__getattribute__(self, name)

    def __repr__(self):
        return "<NoReduce>"


@pytest.mark.leakcheck
def test_object_without_any_reduce():
    with pytest.raises(PicklingError) as info:
        dump(NoReduce())
    assert str(info.value) == "can't pickle 'NoReduce' object: <NoReduce>"


class OnlyReduce:
    def __getattribute__(self, name):
        if name == "__reduce_ex__":
            raise AttributeError(name)
        return object.__getattribute__(self, name)

    def __reduce__(self):
        return (ident, ())


def test_reduce_used_when_reduce_ex_is_absent():
    assert dump(OnlyReduce()) == h("80 02") + glob("ident") + h("71 00 29 52 71 01 2e")


@pytest.mark.leakcheck
def test_reduce_errors_propagate():
    class Failing:
        def __reduce_ex__(self, protocol):
            raise OSError("reduce")

    with pytest.raises(OSError):
        dump(Failing())


# ---------------------------------------------------------------- recursion

# A nesting that the interpreter's recursion guard stops on every version: up
# to 3.11 the guard counts against sys.getrecursionlimit(); from 3.12 C code
# has a fixed count of its own (1500 in 3.12, 10000 in 3.13), which that limit
# does not change.
GUARD_DEPTH = sys.getrecursionlimit() * 2 if sys.version_info < (3, 12) else 25000


def nested_list(depth):
    root = cur = []
    for _ in range(depth):
        nxt = []
        cur.append(nxt)
        cur = nxt
    return root


@pytest.mark.leakcheck
@pytest.mark.parametrize(
    "make",
    [
        lambda n: nested_list(n),
        lambda n: __import__("functools").reduce(lambda acc, _: {0: acc}, range(n), {}),
        lambda n: __import__("functools").reduce(lambda acc, _: (acc,), range(n), ()),
        lambda n: __import__("functools").reduce(lambda acc, _: Reduces((ident, (acc,))), range(n), 0),
    ],
    ids=["lists", "dicts", "tuples", "reduce"],
)
@pytest.mark.parametrize("protocol", [0, 2, 5])
def test_deep_nesting_raises_recursion_error(make, protocol):
    obj = make(GUARD_DEPTH)
    f = io.BytesIO()
    p = Pickler(f, protocol)
    with pytest.raises(RecursionError) as info:
        p.dump(obj)
    # lists and tuples reach the limit in the writer's own guard; reduce chains
    # and protocol 0 dicts may reach it first in a call the writer makes
    assert str(info.value).startswith("maximum recursion depth exceeded")
    if isinstance(obj, (list, tuple)):
        assert str(info.value).endswith(" while pickling an object")
    f.seek(0)
    f.truncate()
    p.dump(None)
    assert f.getvalue().endswith(b"N.")


# ---------------------------------------------------------------- fast mode

def test_fast_mode_writes_repeats_in_full():
    a = [1]
    assert dump([a, a], fast=1) == h("80 02 5d 28 5d 4b 01 61 5d 4b 01 61 65 2e")


def test_fast_mode_deep_but_acyclic():
    out = dump(nested_list(200), fast=1)
    assert out == h("80 02") + h("5d") * 200 + h("5d") + h("61") * 200 + b"."


@pytest.mark.leakcheck
@pytest.mark.parametrize("kind", ["list", "dict"])
def test_fast_mode_detects_cycles(kind):
    if kind == "list":
        a = []
        a.append(a)
    else:
        a = {}
        a[0] = a
    f = io.BytesIO()
    p = Pickler(f, 2)
    p.fast = 1
    with pytest.raises(ValueError) as info:
        p.dump(a)
    assert str(info.value) == (
        "fast mode: can't pickle cyclic objects including object type %s at %s" % (kind, hex(id(a))))
    # the next dump starts clean: a stale record would report a false cycle
    f.seek(0)
    f.truncate()
    p.dump(nested_list(120))
    assert f.getvalue() == h("80 02") + h("5d") * 121 + h("61") * 120 + b"."


def test_fast_mode_cycle_found_at_depth_51():
    a = []
    a.append(a)
    offered = []
    f = io.BytesIO()
    p = Pickler(f, 2)
    p.fast = 1
    p.persistent_id = lambda obj: offered.append(obj)
    with pytest.raises(ValueError):
        p.dump(a)
    # entered at depths 1 to 50 without complaint, refused at 51
    assert len(offered) == 51 and all(o is a for o in offered)


def test_fast_mode_frozenset_takes_part():
    fs = frozenset([1])
    assert dump([fs, fs], 4, fast=1) == h("80 04") + frame(h("5d 28 28 4b 01 91 28 4b 01 91 65 2e"))


# ---------------------------------------------------------------- re-entry

class Reentrant:
    """Its reduce calls back into the Pickler that is writing it."""

    def __init__(self, action):
        self.action = action

    def __reduce__(self):
        self.action()
        return (ident, ())


@pytest.mark.leakcheck
@pytest.mark.parametrize("call", ["dump", "init"])
def test_reentry_is_refused(call):
    f = io.BytesIO()
    p = Pickler(f, 4)
    errors = []

    def action():
        try:
            if call == "dump":
                p.dump([1, 2, 3])
            else:
                p.__init__(io.BytesIO(), 0)
        except RuntimeError as exc:
            errors.append(str(exc))

    p.dump(Reentrant(action))
    # the memo holds the object, whose action holds the Pickler: break the cycle
    p.clear_memo()
    assert len(errors) == 1 and "already dumping" in errors[0]
    # the outer dump went on undisturbed
    expected = frame(bytes([0x8C, len(MOD)]) + MOD + h("94 8c 05") + b"ident" + h("94 93 94 29 52 94 2e"))
    assert f.getvalue() == h("80 04") + expected


def test_dump_on_another_pickler_is_allowed():
    inner = io.BytesIO()

    def action():
        Pickler(inner, 2).dump([1])
        _korvex.dumps([2])

    dump(Reentrant(action), 2)
    assert inner.getvalue() == h("80 02 5d 71 00 4b 01 61 2e")


def test_reentry_from_write():
    class File:
        def __init__(self):
            self.chunks = []
            self.errors = []

        def write(self, data):
            try:
                p.dump(1)
            except RuntimeError as exc:
                self.errors.append(exc)
            self.chunks.append(bytes(data))

    f = File()
    p = Pickler(f, 4)
    p.dump(b"x" * 70000)
    assert len(f.errors) == len(f.chunks) == 3
    assert b"".join(f.chunks) == h("80 04 42 70 11 01 00") + b"x" * 70000 + h("94 2e")
