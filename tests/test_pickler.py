"""The Pickler object: construction, dump, attributes, bad files, re-entry."""
import gc
import io

import pytest

import _korvex
from _korvex import Pickler, PicklingError


def h(s):
    return bytes.fromhex(s)


@pytest.mark.parametrize(
    "obj, protocol, expected",
    [
        (None, None, "80 04 4e 2e"),
        (None, 0, "4e 2e"),
        (None, 1, "4e 2e"),
        (None, 2, "80 02 4e 2e"),
        (None, 3, "80 03 4e 2e"),
        (None, 5, "80 05 4e 2e"),
        (None, -1, "80 05 4e 2e"),
        (None, -7, "80 05 4e 2e"),
        (True, 0, "49 30 31 0a 2e"),
        (False, 1, "49 30 30 0a 2e"),
        (True, 2, "80 02 88 2e"),
        (False, 4, "80 04 89 2e"),
    ],
)
@pytest.mark.leakcheck
def test_singletons_in_every_form(obj, protocol, expected):
    assert _korvex.dumps(obj, protocol) == h(expected)
    f = io.BytesIO()
    _korvex.dump(obj, f, protocol)
    assert f.getvalue() == h(expected)
    f = io.BytesIO()
    Pickler(f, protocol).dump(obj)
    assert f.getvalue() == h(expected)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: Pickler(io.BytesIO(), 6), ValueError, "pickle protocol must be <= 5"),
        (lambda: Pickler(io.BytesIO(), 4, buffer_callback=print), ValueError, "buffer_callback needs protocol >= 5"),
        (lambda: Pickler(io.BytesIO(), None, buffer_callback=print), ValueError, "buffer_callback needs protocol >= 5"),
        (lambda: Pickler(object()), TypeError, "file must have a 'write' attribute"),
        (lambda: _korvex.dumps(None, 6), ValueError, "pickle protocol must be <= 5"),
        (lambda: _korvex.dumps(None, 6, buffer_callback=print), ValueError, "pickle protocol must be <= 5"),
        (lambda: _korvex.dumps(None, 4, buffer_callback=print), ValueError, "buffer_callback needs protocol >= 5"),
        (lambda: _korvex.dump(None, object()), TypeError, "file must have a 'write' attribute"),
        (lambda: _korvex.dump(None, object(), 4, buffer_callback=print), TypeError,
         "file must have a 'write' attribute"),
        (lambda: _korvex.dump(None, object(), 6), ValueError, "pickle protocol must be <= 5"),
    ],
    ids=["p6", "cb4", "cbNone", "nowrite", "dumps6", "dumps6cb", "dumpscb", "dump_nowrite", "dump_file_first",
         "dump_protocol_first"],
)
@pytest.mark.leakcheck
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_argument_parsing():
    assert _korvex.dumps(None, buffer_callback=None) == h("80 04 4e 2e")
    Pickler(io.BytesIO(), None, buffer_callback=None)
    Pickler(file=io.BytesIO(), protocol=5, fix_imports=False, buffer_callback=print)
    with pytest.raises(TypeError):
        _korvex.dumps(None, 4, True)  # fix_imports is keyword-only
    with pytest.raises(TypeError):
        _korvex.dumps(None, "4")
    with pytest.raises(TypeError):
        Pickler()

    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        _korvex.dumps(None, fix_imports=Bad())
    with pytest.raises(ZeroDivisionError):
        Pickler(io.BytesIO(), fix_imports=Bad())


def test_attributes():
    p = Pickler(io.BytesIO(), 0)
    assert (p.bin, p.fast) == (0, 0)
    assert Pickler(io.BytesIO(), 1).bin == 1
    p.fast = 1
    assert p.fast == 1
    with pytest.raises(AttributeError):
        p.dispatch_table
    p.dispatch_table = {}
    assert p.dispatch_table == {}
    del p.dispatch_table
    with pytest.raises(AttributeError):
        p.dispatch_table


class SkipsInit(Pickler):
    def __init__(self):
        pass


def test_dump_without_init():
    with pytest.raises(PicklingError) as info:
        SkipsInit().dump(None)
    assert str(info.value) == "Pickler.__init__() was not called by SkipsInit.__init__()"


def test_failed_init_then_dump():
    class P(Pickler):
        pass

    p = P.__new__(P)
    with pytest.raises(ValueError):
        p.__init__(io.BytesIO(), 4, buffer_callback=print)
    with pytest.raises(PicklingError) as info:
        p.dump(None)
    assert str(info.value) == "Pickler.__init__() was not called by P.__init__()"


class WithPersid(Pickler):
    def persistent_id(self, obj):
        return None


def test_persistent_id_attribute():
    p = WithPersid(io.BytesIO())
    a, b = p.persistent_id, p.persistent_id
    assert a is not b and a == b
    assert a.__self__ is p
    with pytest.raises(AttributeError) as info:
        Pickler(io.BytesIO()).persistent_id
    assert str(info.value) == "persistent_id"
    f = lambda obj: None
    p.persistent_id = f
    assert p.persistent_id is f
    plain = Pickler(io.BytesIO())
    plain.persistent_id = f
    assert plain.persistent_id is f
    with pytest.raises(TypeError) as info:
        plain.persistent_id = 3
    assert str(info.value) == "persistent_id must be a callable taking one argument"
    with pytest.raises(TypeError) as info:
        del plain.persistent_id
    assert str(info.value) == "attribute deletion is not supported"


@pytest.mark.leakcheck
def test_persistent_id_method_holds_no_cycle():
    p = WithPersid(io.BytesIO())
    assert not any(r is p for r in gc.get_referents(p))
    import weakref
    ref = weakref.ref(p)
    del p
    assert ref() is None  # freed by reference counting, no collection needed


@pytest.mark.leakcheck
def test_dispatch_table_found_on_subclass_and_instance():
    class P(Pickler):
        dispatch_table = {"k": 1}

    assert P(io.BytesIO()).dispatch_table == {"k": 1}


class Writer:
    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.chunks = []

    def write(self, data):
        if self.behaviour == "raise":
            raise OSError("disk full")
        self.chunks.append(bytes(data))
        return "ignored" if self.behaviour == "junk" else None


@pytest.mark.leakcheck
def test_write_that_raises_leaves_pickler_usable():
    w = Writer("raise")
    p = Pickler(w, 4)
    with pytest.raises(OSError, match="disk full"):
        p.dump(None)
    w.behaviour = "ok"
    p.dump(True)
    assert b"".join(w.chunks) == h("80 04 88 2e")


def test_write_returning_junk_is_ignored():
    w = Writer("junk")
    Pickler(w, 2).dump(None)
    assert w.chunks == [h("80 02 4e 2e")]


@pytest.mark.leakcheck
def test_write_not_callable():
    class F:
        write = 3

    p = Pickler(F(), 2)
    with pytest.raises(TypeError):
        p.dump(None)
    with pytest.raises(TypeError):
        _korvex.dump(None, F())


@pytest.mark.leakcheck
def test_reinitialisation_resets_everything():
    f1, f2 = io.BytesIO(), io.BytesIO()
    p = Pickler(f1, 0)
    p.fast = 1
    p.dispatch_table = {}
    p.__init__(f2, 2)
    assert (p.bin, p.fast) == (1, 0)
    with pytest.raises(AttributeError):
        p.dispatch_table
    p.dump(None)
    assert f1.getvalue() == b"" and f2.getvalue() == h("80 02 4e 2e")


def test_reentry_is_refused():
    # A write() that calls dump or __init__ on the dumping Pickler.
    outcome = []

    class Sneaky:
        def __init__(self):
            self.p = None
            self.data = []

        def write(self, data):
            self.data.append(bytes(data))
            for action in (lambda: self.p.dump(None), lambda: self.p.__init__(io.BytesIO())):
                try:
                    action()
                except RuntimeError as e:
                    outcome.append(str(e))

    s = Sneaky()
    s.p = Pickler(s, 2)
    s.p.dump(None)
    assert len(outcome) == 2 and all("Pickler" in m for m in outcome)
    assert s.data == [h("80 02 4e 2e")]
    other = io.BytesIO()
    Pickler(other, 2).dump(None)  # another Pickler is unaffected
    assert s.p.dump(False) is None


def test_sizeof_counts_buffer_and_memo():
    p = Pickler(io.BytesIO())
    base = p.__sizeof__()
    assert base > 4096  # the initial buffer
    p.memo = {id(o): (i, o) for i, o in enumerate([object() for _ in range(6)])}
    assert p.__sizeof__() > base
