"""dumps() leaves memo entries of objects only their container refers to out of the index until code may run."""
import gc
import io
import operator
import sys

import pytest

import _korvex


def h(text):
    return bytes.fromhex(text)


def through_file(obj, protocol):
    """The same dump through a Pickler on a file, where no entry is deferred."""
    buf = io.BytesIO()
    _korvex.Pickler(buf, protocol=protocol).dump(obj)
    return buf.getvalue()


def tuple_met_again():
    # T = (L, M) with L = [T]: T's items are written twice, and M, first met
    # in the inner pass, must be fetched from the memo in the outer one.
    inner, tail = [], []
    outer = (inner, tail)
    inner.append(outer)
    return outer


@pytest.mark.parametrize("protocol, expected", [
    (2, "80 02 5d 71 00 68 00 5d 71 01 86 71 02 61 68 01 30 30 68 02 2e"),
    (4, "80 04 95 10 00 00 00 00 00 00 00 5d 94 68 00 5d 94 86 94 61 68 01 30 30 68 02 2e"),
])
def test_tuple_written_twice_fetches_what_its_inner_pass_stored(protocol, expected):
    assert _korvex.dumps(tuple_met_again(), protocol=protocol) == h(expected)


@pytest.mark.parametrize("protocol, expected", [
    # [['a'], 'b'] where every object is referred to once
    (2, "80 02 5d 71 00 28 5d 71 01 58 01 00 00 00 61 71 02 61 58 01 00 00 00 62 71 03 65 2e"),
    (4, "80 04 95 10 00 00 00 00 00 00 00 5d 94 28 5d 94 8c 01 61 94 61 8c 01 62 94 65 2e"),
])
def test_objects_referred_to_once_get_their_memo_opcodes(protocol, expected):
    assert _korvex.dumps([["a"], "b"], protocol=protocol) == h(expected)


class Reducing:
    """Its reduction runs code that hands back an object written before it."""

    def __init__(self, source, hook=None):
        self.source = source
        self.hook = hook

    def __reduce__(self):
        if self.hook is not None:
            self.hook()
        return (operator.getitem, ((self.source[0],), 0))


def graphs():
    s = ["s%d" % i for i in range(300)]
    shared = ["x%d" % i for i in range(5)]
    records = [{"id": i, "name": "n%d" % i, "tags": ["t%d" % (i % 7)], "meta": {"k": "v%d" % i}}
               for i in range(400)]
    words = ["é-%d" % i for i in range(50)]
    _ = [w.encode("utf-8") for w in words]
    holder = [["only-here"], "text"]
    yield "strs", s
    yield "shared strs", [shared, shared[2], shared]
    yield "records", records
    yield "dict keys", {"k%d" % i: ["v%d" % i] for i in range(300)}
    yield "tuple met again", tuple_met_again()
    yield "nested tuple met again", [tuple_met_again() for _ in range(3)]
    yield "reduction hands back an earlier object", [holder, Reducing(holder)]
    yield "non-ASCII strs", [words, words[3], "ü" * 300]
    yield "bytes", [b"ab", [b"cd" * 40], bytearray(b"ef")]
    yield "deep lists", [[[["x%d" % i]]] for i in range(50)]
    shared_str = "shared"
    yield "tuples of atoms", [(i, "v%d" % i, i * 0.5, None, True, b"b") for i in range(300)]
    yield "tuples sharing a str", [(shared_str, i) for i in range(20)] + [shared_str]
    yield "a tuple of 17 atoms", [tuple("a%d" % i for i in range(17)), (1, ("nested%d" % 1,))]


@pytest.mark.leakcheck
@pytest.mark.parametrize("protocol", range(6))
@pytest.mark.parametrize("name, obj", list(graphs()), ids=[name for name, _ in graphs()])
def test_dumps_writes_what_a_file_gets(name, obj, protocol):
    data = _korvex.dumps(obj, protocol=protocol)
    assert data == through_file(obj, protocol)
    loaded = _korvex.loads(data)
    if name == "reduction hands back an earlier object":
        assert loaded[1] is loaded[0][0]
    else:
        assert repr(loaded) == repr(obj)


def test_a_reduction_that_frees_earlier_objects():
    # The reduction empties the list whose strs were written just before it,
    # and makes new strs that may take their addresses: the memo must still
    # hold the old ones, or a new str would be fetched as an old one.
    def make():
        items = ["old%d" % i for i in range(200)]

        def hook():
            del items[:]
            fresh.extend("new%d" % i for i in range(200))

        fresh = []
        return [items, Reducing(["z"], hook), fresh], items, fresh

    for protocol in range(6):
        obj, _, _ = make()
        data = _korvex.dumps(obj, protocol=protocol)
        obj, _, _ = make()
        assert data == through_file(obj, protocol)
        loaded = _korvex.loads(data)
        assert loaded[0] == ["old%d" % i for i in range(200)] and loaded[1] == "z"
        assert loaded[2] == ["new%d" % i for i in range(200)]


class Spy:
    """Keeps every Pickler the collector knows while it is reduced."""
    found = []

    def __reduce__(self):
        Spy.found.extend(o for o in gc.get_objects() if type(o) is _korvex.Pickler)
        return (list, ())


class Unpicklable:
    def __reduce__(self):
        raise ValueError("refused")


def spied_memo_entries(obj, expect_failure):
    Spy.found = []
    if expect_failure:
        with pytest.raises(ValueError):
            _korvex.dumps(obj)
    else:
        _korvex.dumps(obj)
    found, Spy.found = Spy.found, []
    return found


@pytest.mark.parametrize("fails", [False, True])
def test_a_kept_temporary_pickler_holds_only_live_entries(fails):
    # Entries made after the spy ran would be borrowed; once the dump is
    # over, a Pickler that Python code kept must hold its keys for real.
    obj = [Spy(), ["kept%d" % i for i in range(50)]] + ([Unpicklable()] if fails else [])
    found = spied_memo_entries(obj, fails)
    assert found
    obj[1].clear()  # the strs' only other owner lets go of them
    del obj
    for _ in range(3):
        # new strs of the same size may now lie where the written ones were
        gc.collect()
        junk = ["junk%d" % i for i in range(500)]
    for pickler in found:
        strs = {value for index, value in pickler.memo.copy().values() if type(value) is str}
        written = {"kept%d" % i for i in range(50)}
        # (the spy's reduction names builtins.list)
        if fails:
            assert strs <= written | {"builtins", "list"}
        else:
            assert strs == written | {"builtins", "list"}
    del junk


@pytest.mark.leakcheck
def test_a_failed_dump_releases_what_it_holds():
    # Deferred entries hold no reference; ordinary ones do, and all of them
    # are released when the dump fails.
    strs = ["f%d" % i for i in range(100)]
    before = [sys.getrefcount(s) for s in strs]
    for _ in range(3):
        with pytest.raises(ValueError):
            _korvex.dumps([strs, [s for s in strs[:10]], Unpicklable()])
    assert [sys.getrefcount(s) for s in strs] == before


def test_recursion_error_with_deferred_entries():
    deep = []
    node = deep
    for _ in range(100000):
        node.append(["leaf"])
        node = node[-1]
    with pytest.raises(RecursionError):
        _korvex.dumps(deep)
    del deep, node
    gc.collect()


class Dropper:
    """Its reduction takes the list it sits in out of the list being dumped."""

    def __init__(self, outer):
        self.outer = outer

    def __reduce__(self):
        del self.outer[0]
        return (int, ())


class Late:
    def __reduce__(self):
        return (int, ())


class Finalized:
    def __del__(self):
        gc.collect()


@pytest.mark.parametrize("protocol", range(1, 6))
def test_a_reduction_that_drops_the_list_being_written(protocol):
    # The inner list's last reference is then the writer's own; the strs
    # after the dropper, and the finalizer run when the list goes, come while
    # objects that run code follow in the outer list.
    def make():
        outer = []
        outer.append([Dropper(outer)] + ["s%d" % i for i in range(50)] + [Finalized()]
                     + ["t%d" % i for i in range(50)])
        outer.extend([Late(), ["x%d" % i for i in range(20)], Late()])
        return outer

    data = _korvex.dumps(make(), protocol=protocol)
    assert data == through_file(make(), protocol)
    loaded = _korvex.loads(data)
    assert loaded[0][1:51] == ["s%d" % i for i in range(50)]
