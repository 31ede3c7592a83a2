"""The writer against hostile callers: half-made Picklers, hooks and files that mutate what is written."""
import gc
import io
import os
import weakref

import pytest

import _korvex
from _korvex import Pickler, PicklingError, loads


def h(s):
    return bytes.fromhex(s)


class New:
    def __reduce__(self):
        return (str, ("new",))


def orphan():
    """An instance of a class that nothing else refers to."""
    class Doomed:
        def __reduce__(self):
            return (str, ("old",))
    return Doomed()


def reuse_freed_memory(keep):
    """Fills freed blocks of about a class object's size with 0xff bytes, so
    that a use of a freed class fails in the normal build too."""
    for size in range(800, 1200, 8):
        keep.extend(bytearray(b"\xff" * size) for _ in range(4))


# ---------------------------------------------------------------- half-initialised Picklers


def test_dump_after_a_failed_init_and_a_memo_assignment_is_refused():
    f = io.BytesIO()
    p = Pickler.__new__(Pickler)
    # fails after the file's write has been stored
    with pytest.raises(ValueError, match="^buffer_callback needs protocol >= 5$"):
        p.__init__(f, 0, buffer_callback=print)
    p.memo = {}
    with pytest.raises(PicklingError, match=r"^Pickler.__init__\(\) was not called by _korvex.Pickler.__init__\(\)$"):
        p.dump(None)
    assert f.getvalue() == b""
    # the interpreter's shared empty bytes object still ends where it should
    with pytest.raises(FileNotFoundError):
        os.stat(b"")
    assert bytes(0) == b"" and b"".join([b"", b""]) == b""
    # a successful __init__ makes it work
    p.__init__(f, 0)
    p.dump(None)
    assert f.getvalue() == h("4e 2e")


def test_failed_reinit_leaves_a_pickler_that_refuses_to_dump():
    f = io.BytesIO()
    p = Pickler(f, 4)
    p.dump([1])
    with pytest.raises(ValueError, match="^pickle protocol must be <= 5$"):
        p.__init__(f, 6)
    p.memo = {}
    with pytest.raises(PicklingError, match="was not called"):
        p.dump(None)


def test_new_pickler_has_a_valid_buffer_before_init():
    p = Pickler.__new__(Pickler)
    assert p.__sizeof__() > 0
    p.memo = {}
    with pytest.raises(PicklingError, match="was not called"):
        p.dump(None)


# ---------------------------------------------------------------- the memo during a dump


def clear_memo(p):
    p.clear_memo()


def clear_memo_view(p):
    p.memo.clear()


def assign_memo(p):
    p.memo = {}


@pytest.mark.leakcheck
@pytest.mark.parametrize("meddle", [clear_memo, clear_memo_view, assign_memo],
                         ids=["clear_memo", "memo.clear", "memo-assignment"])
@pytest.mark.parametrize("protocol", [0, 2, 4, 5])
def test_memo_cannot_change_while_a_dump_runs(meddle, protocol):
    refused = []

    class Meddler:
        def __reduce__(self):
            try:
                meddle(p)
            except RuntimeError as exc:
                refused.append(str(exc))
            return (str, ("x",))

    a, b = ["a"], ["b"]
    f = io.BytesIO()
    p = Pickler(f, protocol)
    p.dump([a, Meddler(), b, b])
    assert refused == ["this _korvex.Pickler is already dumping and cannot be re-entered"]
    result = loads(f.getvalue())
    assert result == [["a"], "x", ["b"], ["b"]]
    assert result[2] is result[3]
    # between dumps the memo can be cleared again
    p.clear_memo()
    p.memo.clear()
    p.memo = {}


# ---------------------------------------------------------------- the collector sees the memo


def test_object_that_refers_to_its_pickler_is_collectable():
    class Node:
        def __reduce__(self):
            return (dict, ())

    def make():
        x = Node()
        p = Pickler(io.BytesIO(), 4)
        p.dump(x)  # x is in p's memo now
        x.p = p
        return weakref.ref(x)

    ref = make()
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------- payloads written by reference


def shrink(ba):
    del ba[:]


def grow(ba):
    ba.extend(b"xy")


@pytest.mark.leakcheck
@pytest.mark.parametrize("change", [shrink, grow])
def test_large_bytearray_cannot_change_between_its_header_and_its_payload(change):
    ba = bytearray(b"q" * 65536)
    original = bytes(ba)
    outcome = []

    class File:
        def __init__(self):
            self.parts = []

        def write(self, data):
            if not self.parts:  # the buffered header, flushed before the payload
                try:
                    change(ba)
                    outcome.append("changed")
                except BufferError:
                    outcome.append("refused")
            self.parts.append(bytes(data))

    f = File()
    Pickler(f, 5).dump(ba)
    assert outcome == ["refused"]
    # PROTO 5, BYTEARRAY8 with the 8-byte length 65536 (unframed), the payload, MEMOIZE STOP
    assert f.parts == [h("80 05 96 00 00 01 00 00 00 00 00"), original, h("94 2e")]
    assert loads(b"".join(f.parts)) == bytearray(original)
    change(ba)  # the export ended with the dump


@pytest.mark.leakcheck
def test_large_bytearray_reaches_write_as_a_view_of_the_header_length():
    ba = bytearray(b"r" * 70000)
    calls = []

    class File:
        def write(self, data):
            calls.append((type(data), len(data)))

    Pickler(File(), 5).dump(ba)
    assert calls[1] == (memoryview, 70000)


@pytest.mark.leakcheck
def test_reused_output_buffer_carries_no_stale_hash():
    # Protocol 3 flushes only around large payloads. Each small bytes object
    # fills the buffer so that the large one's header ends exactly at its
    # capacity (4096): the flushed bytes object needs no resize, and the
    # same object is refilled for the next chunk.
    #   80 03 5d 71 00 28 | 42 ee 0f 00 00 + 4078 bytes, 71 01 | 42 70 11 01 00  -> 4096
    #   (payload)         | 71 02 | 42 f2 0f 00 00 + 4082 bytes, 71 03 | 42 70 11 01 00 -> 4096
    s1, s2 = b"a" * 4078, b"b" * 4082
    big1, big2 = b"c" * 70000, b"d" * 70000

    class HashingFile:
        def __init__(self):
            self.chunks = []

        def write(self, data):
            # hashes it and keeps only a copy, so the writer may reuse it
            self.chunks.append((hash(data), bytes(bytearray(data))))

    f = HashingFile()
    Pickler(f, 3).dump([s1, big1, s2, big2])
    assert [len(c) for _, c in f.chunks] == [4096, 70000, 4096, 70000, 4]
    assert f.chunks[0][1][:11] == h("80 03 5d 71 00 28 42 ee 0f 00 00")
    assert f.chunks[2][1][:7] == h("71 02 42 f2 0f 00 00")
    assert f.chunks[4][1] == h("71 04 65 2e")
    for recorded, copy in f.chunks:
        assert recorded == hash(copy)
    assert loads(b"".join(c for _, c in f.chunks)) == [s1, big1, s2, big2]


# ---------------------------------------------------------------- the class swapped by a hook


class AskedTable:
    """A dispatch table without entries that records the types it is asked about."""

    def __init__(self):
        self.asked = []

    def __getitem__(self, cls):
        self.asked.append(cls)
        raise KeyError(cls)


@pytest.mark.parametrize("protocol", [0, 2, 4])
def test_reducer_override_that_swaps_the_class_and_frees_the_old_one(protocol):
    obj = orphan()
    old_class = weakref.ref(type(obj))
    freed, junk = [], []

    class Swapper(Pickler):
        def reducer_override(self, o):
            if o is obj:
                o.__class__ = New
                gc.collect()
                freed.append(old_class() is None)
                reuse_freed_memory(junk)
            return NotImplemented

    f = io.BytesIO()
    p = Swapper(f, protocol)
    p.dispatch_table = AskedTable()
    p.dump(obj)
    assert freed == [True]
    assert p.dispatch_table.asked == [New]
    assert loads(f.getvalue()) == "new"


def test_reducer_override_that_swaps_the_class_gets_the_new_class_reducer():
    old = orphan()
    old_class = type(old)  # still alive

    class Swapper(Pickler):
        def reducer_override(self, o):
            if type(o) is old_class:
                o.__class__ = New
            return NotImplemented

    f = io.BytesIO()
    p = Swapper(f, 4)
    p.dispatch_table = {old_class: lambda o: (str, ("old-table",)), New: lambda o: (str, ("new-table",))}
    p.dump(old)
    assert loads(f.getvalue()) == "new-table"


@pytest.mark.parametrize("protocol", [0, 2, 4])
def test_dispatch_table_lookup_that_swaps_the_class_and_drops_the_old_one(protocol):
    class SwappingTable:
        def __init__(self):
            self.victims = []

        def __getitem__(self, cls):
            del cls  # the last reference to the old class, but for the instance's
            for victim in self.victims:
                victim.__class__ = New
            self.victims.clear()
            gc.collect()
            reuse_freed_memory(junk)
            raise KeyError("no entry")

    junk = []
    obj = orphan()
    old_class = weakref.ref(type(obj))
    table = SwappingTable()
    table.victims.append(obj)
    f = io.BytesIO()
    p = Pickler(f, protocol)
    p.dispatch_table = table
    p.dump(obj)
    assert loads(f.getvalue()) == "new"
    del obj
    gc.collect()
    assert old_class() is None


# ---------------------------------------------------------------- module functions


def test_dumps_temporary_refuses_memo_changes_from_hooks():
    # the temporary Pickler of dumps() is reachable through the collector
    refused = []

    class Meddler:
        def __reduce__(self):
            for o in gc.get_objects():
                if type(o) is Pickler and any(v[1] is b for v in o.memo.copy().values()):
                    try:
                        o.memo = {}
                    except RuntimeError:
                        refused.append(True)
            return (str, ("x",))

    b = ["b"]
    result = loads(_korvex.dumps([b, Meddler(), b], 4))
    assert refused and all(refused)
    assert result[0] is result[2]


def test_dump_temporary_cannot_be_reinitialised_while_it_is_set_up():
    before = {id(o) for o in gc.get_objects() if type(o) is Pickler}
    refused = []

    class File:
        def __init__(self):
            self.parts = []

        @property
        def write(self):
            # runs while dump() sets up its temporary Pickler
            for o in gc.get_objects():
                if type(o) is Pickler and id(o) not in before:
                    try:
                        o.__init__(io.BytesIO(), 5)
                    except RuntimeError:
                        refused.append(True)
            return self.parts.append

    f = File()
    _korvex.dump([1], f, 2)
    assert refused == [True]
    # PROTO 2, EMPTY_LIST, BINPUT 0, BININT1 1, APPEND, STOP
    assert b"".join(f.parts) == h("80 02 5d 71 00 4b 01 61 2e")
