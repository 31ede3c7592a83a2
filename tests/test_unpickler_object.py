"""The Unpickler object: construction, re-initialisation, hooks, size, collection and re-entry."""
import gc
import io

import pytest

import _korvex
from _korvex import Unpickler, UnpicklingError

REF = 8  # one object reference


def h(s):
    return bytes.fromhex(s)


def fresh(data="4e 2e", **kw):
    return Unpickler(io.BytesIO(h(data)), **kw)


class NoReadline:
    def read(self, n):
        return b""


class NoRead:
    def readline(self):
        return b""


@pytest.mark.parametrize(
    "make, exc, message",
    [
        (lambda: Unpickler(NoReadline()), TypeError, "file must have 'read' and 'readline' attributes"),
        (lambda: Unpickler(NoRead()), TypeError, "file must have 'read' and 'readline' attributes"),
        (lambda: Unpickler(io.BytesIO(), encoding=b"ascii"), TypeError,
         "Unpickler() argument 'encoding' must be str, not bytes"),
        (lambda: Unpickler(io.BytesIO(), errors=3), TypeError, "Unpickler() argument 'errors' must be str, not int"),
        (lambda: Unpickler(io.BytesIO(), encoding="a\0b"), ValueError, "embedded null character"),
        (lambda: Unpickler(io.BytesIO(), errors="\0"), ValueError, "embedded null character"),
        (lambda: Unpickler(io.BytesIO(), buffers=5), TypeError, "'int' object is not iterable"),
    ],
    ids=["no-readline", "no-read", "encoding-bytes", "errors-int", "encoding-nul", "errors-nul", "buffers-int"],
)
@pytest.mark.leakcheck
def test_init_errors(make, exc, message):
    with pytest.raises(exc) as info:
        make()
    assert str(info.value) == message


def test_argument_forms():
    Unpickler(file=io.BytesIO())
    with pytest.raises(TypeError):
        Unpickler()
    with pytest.raises(TypeError):
        Unpickler(io.BytesIO(), True)  # fix_imports is keyword-only
    with pytest.raises(TypeError):
        Unpickler(io.BytesIO(), protocol=2)

    class Falsy:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        Unpickler(io.BytesIO(), fix_imports=Falsy())


def test_str_subclass_encoding_accepted():
    class S(str):
        pass

    assert fresh("55 01 e9 2e", encoding=S("latin-1")).load() == "\u00e9"


class TestNotInitialised:
    def test_subclass_without_base_init(self):
        class Sub(Unpickler):
            def __init__(self):
                pass

        with pytest.raises(UnpicklingError) as info:
            Sub().load()
        assert str(info.value) == "Unpickler.__init__() was not called by Sub.__init__()"

    def test_init_failing_on_buffers_leaves_object_unusable(self):
        u = fresh()
        with pytest.raises(TypeError):
            u.__init__(io.BytesIO(h("4e 2e")), buffers=3)
        with pytest.raises(UnpicklingError, match=r"^Unpickler.__init__\(\) was not called by _korvex.Unpickler.__init__\(\)$"):
            u.load()
        u.__init__(io.BytesIO(h("88 2e")))
        assert u.load() is True

    def test_bare_object_from_new(self):
        u = Unpickler.__new__(Unpickler)
        with pytest.raises(UnpicklingError):
            u.load()
        assert u.__sizeof__() > 0
        assert u.memo.copy() == {}


class TestReinit:
    def test_second_file_read_from_its_start(self):
        u = Unpickler(io.BytesIO(h("4b 01 71 00 2e 4b 02 2e")))
        assert u.load() == 1
        u.__init__(io.BytesIO(h("4b 03 2e")))
        assert u.load() == 3
        assert u.memo.copy() == {}

    def test_rejected_arguments_leave_object_as_it_was(self):
        u = Unpickler(io.BytesIO(h("4b 01 71 00 2e 68 00 2e")), encoding="latin-1")
        assert u.load() == 1
        with pytest.raises(TypeError):
            u.__init__(io.BytesIO(h("4b 09 2e")), encoding=b"x")
        assert u.load() == 1  # the memo and the old file are still there
        assert u.memo.copy() == {0: 1}


class TestPersistentLoad:
    def test_missing(self):
        with pytest.raises(AttributeError) as info:
            fresh().persistent_load
        assert str(info.value) == "persistent_load"

    @pytest.mark.parametrize(
        "value, message",
        [(None, "persistent_load must be a callable taking one argument"),
         (5, "persistent_load must be a callable taking one argument")],
        ids=["none", "int"],
    )
    def test_assign_non_callable(self, value, message):
        u = fresh()
        with pytest.raises(TypeError) as info:
            u.persistent_load = value
        assert str(info.value) == message

    def test_delete(self):
        u = fresh()
        with pytest.raises(TypeError) as info:
            del u.persistent_load
        assert str(info.value) == "attribute deletion is not supported"

    def test_assigned_callable_comes_back(self):
        u = fresh()
        f = lambda pid: pid  # noqa: E731
        u.persistent_load = f
        assert u.persistent_load is f

    def test_subclass_method_is_bound_anew_and_holds_no_cycle(self):
        class Sub(Unpickler):
            def persistent_load(self, pid):
                return pid

        u = Sub(io.BytesIO(h("4e 2e")))
        a, b = u.persistent_load, u.persistent_load
        assert a is not b and a == b
        assert a.__self__ is u and a.__func__ is Sub.persistent_load
        assert all(r is not u for r in gc.get_referents(u))

    def test_class_attribute_callable_kept_as_is(self):
        hook = staticmethod(lambda pid: pid)

        class Sub(Unpickler):
            persistent_load = hook

        u = Sub(io.BytesIO(h("4e 2e")))
        assert u.persistent_load is hook.__func__


class TestSizeof:
    def test_memo_growth_adds_slots(self):
        u = fresh("4e 71 28 2e")  # BINPUT 40
        before = u.__sizeof__()
        u.load()
        # 32 -> 80 slots
        assert u.__sizeof__() - before == 48 * REF

    def test_first_mark_adds_twenty_entries(self):
        u = fresh("28 4e 74 2e")
        before = u.__sizeof__()
        u.load()
        assert u.__sizeof__() - before == 20 * 8 + 0

    def test_twenty_one_marks_grow_to_sixty(self):
        u = fresh("28" * 21 + "4e" + "74" * 21 + "2e")
        before = u.__sizeof__()
        u.load()
        assert u.__sizeof__() - before == 60 * 8

    def test_settings_count(self):
        short = fresh(encoding="a", errors="b").__sizeof__()
        long = fresh(encoding="a" * 11, errors="b" * 21).__sizeof__()
        assert long - short == 30

    def test_line_copy_counts(self):
        u = fresh("49 31 32 33 0a 2e")
        before = u.__sizeof__()
        u.load()
        assert u.__sizeof__() - before == len("123\n") + 1


def test_docstrings():
    assert Unpickler.__text_signature__ == (
        "(file, *, fix_imports=True, encoding='ASCII', errors='strict',\n          buffers=())"
    )
    assert Unpickler.load.__text_signature__ == "($self, /)"
    assert Unpickler.load.__doc__.startswith("Load a pickle.")
    assert Unpickler.__sizeof__.__doc__ == "Returns size in memory, in bytes."
    assert Unpickler.find_class.__text_signature__ == "($self, module_name, global_name, /)"


@pytest.mark.leakcheck
def test_cycle_through_buffers_is_collected():
    deaths = []

    class Buffers:
        def __iter__(self):
            return self

        def __next__(self):
            return self.u

        def __del__(self):
            deaths.append(1)

    b = Buffers()
    b.u = Unpickler(io.BytesIO(h("4e 2e")), buffers=b)
    del b
    gc.collect()
    assert deaths == [1]


class TestReentry:
    class CallsBack(io.BytesIO):
        def __init__(self, data, action):
            super().__init__(data)
            self.action = action
            self.seen = []

        def read(self, n=-1):
            if self.action is not None:
                action, self.action = self.action, None
                try:
                    action()
                except Exception as e:  # noqa: BLE001
                    self.seen.append(e)
            return super().read(n)

    @pytest.mark.parametrize("what", ["load", "init"])
    @pytest.mark.leakcheck
    def test_load_or_init_during_load_is_refused(self, what):
        holder = {}
        if what == "load":
            action = lambda: holder["u"].load()  # noqa: E731
        else:
            action = lambda: holder["u"].__init__(io.BytesIO(h("4e 2e")))  # noqa: E731
        f = self.CallsBack(h("28 4b 01 4b 02 74 2e"), action)
        u = holder["u"] = Unpickler(f)
        assert u.load() == (1, 2)
        assert len(f.seen) == 1 and type(f.seen[0]) is RuntimeError
        assert str(f.seen[0]) == "this _korvex.Unpickler is already loading and cannot be re-entered"
        # usable afterwards
        u.__init__(io.BytesIO(h("88 2e")))
        assert u.load() is True

    def test_another_unpickler_works_inside_a_load(self):
        inner = Unpickler(io.BytesIO(h("4b 07 2e")))
        results = []
        f = self.CallsBack(h("4e 2e"), lambda: results.append(inner.load()))
        assert Unpickler(f).load() is None
        assert results == [7]
        assert _korvex.loads(h("4b 08 2e")) == 8
