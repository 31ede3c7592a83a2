"""The writer's memo table and the Pickler.memo view."""
import io

import pytest

import _korvex
from _korvex import Pickler

SLOT = 16  # one memo slot: a key pointer and an index


def h(s):
    return bytes.fromhex(s)


def slots(p, base):
    return (p.__sizeof__() - base) // SLOT


def memo_of(objs, start=0):
    return {id(o): (start + i, o) for i, o in enumerate(objs)}


@pytest.mark.parametrize(
    "count, allocated",
    [(0, 8), (5, 8), (6, 32), (21, 32), (22, 128), (85, 128), (86, 512), (342, 2048)],
)
def test_growth_points(count, allocated):
    p = Pickler(io.BytesIO())
    empty = p.__sizeof__()
    p.memo = memo_of([object() for _ in range(count)])
    assert slots(p, empty) == allocated - 8


def test_copy_and_reduce():
    p = Pickler(io.BytesIO())
    objs = [object(), object()]
    p.memo = memo_of(objs)
    view = p.memo
    copy = view.copy()
    assert copy == {id(objs[0]): (0, objs[0]), id(objs[1]): (1, objs[1])}
    assert view.__reduce__() == (dict, (copy,))
    assert type(view).__name__ == "PicklerMemoProxy"
    with pytest.raises(TypeError):
        hash(view)
    with pytest.raises(TypeError):
        type(view)()


def test_view_is_live_and_clear_keeps_capacity():
    p = Pickler(io.BytesIO())
    empty = p.__sizeof__()
    view = p.memo
    p.memo = memo_of([object() for _ in range(30)])
    assert len(view.copy()) == 30  # the view shows the current table
    view.clear()
    assert view.copy() == {}
    assert slots(p, empty) == 128 - 8
    p.memo = memo_of([object() for _ in range(3)])
    p.clear_memo()
    assert p.memo.copy() == {}


def test_assign_from_view_copies():
    a, b = Pickler(io.BytesIO()), Pickler(io.BytesIO())
    x = object()
    a.memo = memo_of([x])
    b.memo = a.memo
    assert b.memo.copy() == a.memo.copy()
    a.memo.clear()
    assert b.memo.copy() == {id(x): (0, x)}
    b.memo = b.memo  # its own view: an identical copy
    assert b.memo.copy() == {id(x): (0, x)}
    # a view of a Pickler without a table behaves as an empty memo
    class Bare(Pickler):
        def __init__(self):
            pass
    bare = Bare()
    assert bare.memo.copy() == {}
    bare.memo.clear()
    b.memo = bare.memo
    assert b.memo.copy() == {}


def test_duplicate_index_last_wins_and_keys_ignored():
    p = Pickler(io.BytesIO())
    x = object()
    p.memo = {"a": (3, x), "b": (7, x)}
    assert p.memo.copy() == {id(x): (7, x)}


@pytest.mark.parametrize(
    "value, exc, message",
    [
        ([], TypeError, "'memo' attribute must be a PicklerMemoProxy object or dict, not list"),
        ({1: (1, 2, 3)}, TypeError, "'memo' values must be 2-item tuples"),
        ({1: [1, 2]}, TypeError, "'memo' values must be 2-item tuples"),
        ({1: ("x", 2)}, TypeError, None),
        ({1: (2 ** 70, 2)}, OverflowError, None),
        ({1: (-1, 2)}, ValueError, "'memo' indices must be non-negative, not -1"),
    ],
    ids=["list", "3tuple", "list_value", "str_index", "huge_index", "negative_index"],
)
@pytest.mark.leakcheck
def test_assignment_errors_keep_the_table(value, exc, message):
    p = Pickler(io.BytesIO())
    x = object()
    p.memo = memo_of([x])
    with pytest.raises(exc) as info:
        p.memo = value
    if message is not None:
        assert str(info.value) == message
    assert p.memo.copy() == {id(x): (0, x)}


def test_delete_memo():
    p = Pickler(io.BytesIO())
    with pytest.raises(TypeError) as info:
        del p.memo
    assert str(info.value) == "attribute deletion is not supported"


def test_view_subclass_not_accepted():
    p = Pickler(io.BytesIO())
    view_type = type(p.memo)
    sub = type("Sub", (view_type,), {})
    with pytest.raises(TypeError):
        sub()


@pytest.mark.leakcheck
def test_memo_keeps_objects_alive_until_cleared():
    import weakref

    class O:
        pass

    o = O()
    r = weakref.ref(o)
    p = Pickler(io.BytesIO())
    p.memo = memo_of([o])
    del o
    assert r() is not None
    p.clear_memo()
    assert r() is None


def test_clear_from_finalizer_during_clear():
    # A key's finalizer that empties the same memo while it is being emptied.
    p = Pickler(io.BytesIO())

    class Evil:
        def __del__(self):
            p.clear_memo()
            p.memo = {}

    objs = [Evil() for _ in range(10)]
    p.memo = memo_of(objs)
    del objs
    p.clear_memo()
    assert p.memo.copy() == {}


def test_new_objects_never_share_an_index_with_assigned_ones():
    f = io.BytesIO()
    p = Pickler(f, 2)
    a = []
    p.memo = {id(a): (1, a)}
    p.dump([a])
    # PROTO 2, EMPTY_LIST, BINPUT 2 (past the largest index, not the count 1), BINGET 1, APPEND, STOP
    assert f.getvalue() == h("80 02 5d 71 02 68 01 61 2e")
