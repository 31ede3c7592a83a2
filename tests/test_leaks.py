"""Repeated dumps, loads, failures, memo assignment and re-initialisation leave no memory or references behind."""
import gc
import io
import sys
import weakref

import pytest

import _korvex
import leakcheck
from _korvex import PickleBuffer, Pickler, PicklingError

PROTOCOLS = [0, 1, 2, 3, 4, 5, -1]


def h(s):
    return bytes.fromhex(s)


def _works(fn):
    try:
        fn()
    except Exception:
        return False
    return True


# Probed at run time, so these tests start running as soon as the features land.
FULL_WRITER = _works(lambda: _korvex.dumps([1, "a", b"b", 1.5, (2,), {3: 4}, {5}]))
READER = _works(lambda: _korvex.loads(h("4e 2e")))  # NONE STOP
needs_writer = pytest.mark.skipif(not FULL_WRITER, reason="the writer handles only None, True and False so far")
needs_reader = pytest.mark.skipif(not READER, reason="load and loads are not implemented yet")


class Sink:
    def write(self, data):
        pass


class Flaky:
    """A file whose write raises while fail is set."""

    def __init__(self):
        self.fail = True
        self.data = bytearray()

    def write(self, data):
        if self.fail:
            raise OSError("disk full")
        self.data += data


class P(Pickler):
    pass


class WithPersistentId(Pickler):
    def persistent_id(self, obj):
        return None


class NoInit(Pickler):
    def __init__(self, *args):
        pass


class Point:
    def __init__(self, x, y):
        self.x, self.y = x, y

    def __eq__(self, other):
        return type(other) is Point and (other.x, other.y) == (self.x, self.y)


def sample():
    shared = [1, 2]
    rec = [shared]
    rec.append(rec)
    return {
        "ints": [0, 1, -1, 255, 256, 65535, 2**31, -2**31 - 1, 2**100, -2**100],
        "floats": [0.0, -1.5, 1e300],
        "text": ["", "abc", "\u20ac", "\ud800", "a\nb\\c"],
        "bytes": [b"", b"xyz", bytearray(b"ba")],
        "big": b"B" * 70000,  # goes to the file on its own
        "shared": (shared, shared, rec),
        "sets": ({1, 2}, frozenset({3})),
        "objects": [Point(1, "y"), Point(None, 2.5)],
        "globals": [len, Point, io.BytesIO],
    }


# ---------------------------------------------------------------------------
# The helper itself: growth is found, steady state is not.

def test_helper_reports_growth_and_loss():
    hold = []
    keep = [object()] * 200
    target = keep[0]

    if sys.getallocatedblocks():  # 0 under PYTHONMALLOC=malloc: the sanitizer pass
        assert "allocated blocks grew" in " ".join(leakcheck.find_leaks(lambda: hold.append(object())))
    grew = leakcheck.find_leaks(lambda: hold.append(target), [target])
    assert any(f.startswith("reference count of") and "grew" in f for f in grew)
    fell = leakcheck.find_leaks(keep.pop, [target])
    assert any(f.startswith("reference count of") and "fell" in f for f in fell)


def test_helper_ignores_steady_state():
    def churn():
        a = [object() for _ in range(100)]
        a.append(a)  # cyclic garbage, left to the collector
        "".join(str(i) for i in range(50))

    obj = object()
    assert leakcheck.find_leaks(churn, [obj]) == []


def test_helper_names_the_call_that_raised():
    calls = []

    def second_call_fails():
        calls.append(1)
        if len(calls) > 1:
            raise KeyError("gone")

    second_call_fails()
    with pytest.raises(leakcheck.LeakError, match="call 1 of the leak check raised KeyError"):
        leakcheck.check_leaks(second_call_fails)


# ---------------------------------------------------------------------------
# Dump paths

DUMP_PATHS = {
    "dumps": lambda obj, proto: _korvex.dumps(obj, proto),
    "dump-bytesio": lambda obj, proto: _korvex.dump(obj, io.BytesIO(), proto),
    "dump-sink": lambda obj, proto: _korvex.dump(obj, Sink(), proto),
    "pickler-dump": lambda obj, proto: Pickler(io.BytesIO(), proto).dump(obj),
}


@pytest.mark.parametrize("proto", PROTOCOLS)
@pytest.mark.parametrize("path", DUMP_PATHS.values(), ids=DUMP_PATHS.keys())
def test_dump_singletons(check_leaks, path, proto):
    def run():
        for obj in (None, True, False):
            path(obj, proto)

    check_leaks(run)


@pytest.mark.parametrize("proto", PROTOCOLS)
def test_pickler_reused_across_dumps(check_leaks, proto):
    f = io.BytesIO()
    p = Pickler(f, proto)

    def run():
        p.dump(None)
        p.dump(True)
        p.clear_memo()
        f.seek(0)
        f.truncate()

    check_leaks(run, p, f)


@needs_writer
@pytest.mark.parametrize("proto", PROTOCOLS)
@pytest.mark.parametrize("path", DUMP_PATHS.values(), ids=DUMP_PATHS.keys())
def test_dump_every_kind(check_leaks, path, proto):
    obj = sample()
    check_leaks(lambda: path(obj, proto), obj, obj["big"], obj["shared"][0], Point)


@needs_writer
@pytest.mark.parametrize("inband", [True, False], ids=["in-band", "out-of-band"])
def test_dump_pickle_buffers(check_leaks, inband):
    data = bytearray(b"p" * 100000)
    seen = []

    def callback(view):
        seen.append(view)
        return inband

    def run():
        _korvex.dumps([PickleBuffer(data), PickleBuffer(b"ro")], 5, buffer_callback=callback)
        seen.clear()

    check_leaks(run, data, callback)


@needs_writer
def test_dump_with_persistent_id_and_reducer_override(check_leaks):
    class Hooked(Pickler):
        def persistent_id(self, obj):
            return "pid" if obj == "external" else None

        def reducer_override(self, obj):
            if type(obj) is Point:
                return Point, (obj.x, obj.y)
            return NotImplemented

    f = io.BytesIO()
    p = Hooked(f, 2)
    obj = ["external", Point(1, 2), [Point(3, 4)]]

    def run():
        p.dump(obj)
        p.clear_memo()
        f.seek(0)
        f.truncate()

    check_leaks(run, p, obj, Point)


# ---------------------------------------------------------------------------
# Error paths; each leaves the object usable.

def cb(view):
    return True


ERRORS = {
    "dumps-protocol-6": (lambda: _korvex.dumps(None, 6), ValueError, "pickle protocol must be <= 5"),
    "dumps-protocol-6-with-callback": (lambda: _korvex.dumps(None, 6, buffer_callback=cb),
                                       ValueError, "pickle protocol must be <= 5"),
    "dump-protocol-6": (lambda: _korvex.dump(None, io.BytesIO(), 6), ValueError, "pickle protocol must be <= 5"),
    "pickler-protocol-6": (lambda: Pickler(io.BytesIO(), 6), ValueError, "pickle protocol must be <= 5"),
    "protocol-not-int": (lambda: _korvex.dumps(None, "4"), TypeError, None),
    "callback-below-5": (lambda: _korvex.dumps(None, 4, buffer_callback=cb),
                         ValueError, "buffer_callback needs protocol >= 5"),
    "pickler-callback-below-5": (lambda: Pickler(io.BytesIO(), 4, buffer_callback=cb),
                                 ValueError, "buffer_callback needs protocol >= 5"),
    "dump-no-write": (lambda: _korvex.dump(None, object()), TypeError, "file must have a 'write' attribute"),
    "dump-no-write-before-callback": (lambda: _korvex.dump(None, object(), 4, buffer_callback=cb),
                                      TypeError, "file must have a 'write' attribute"),
    "pickler-no-write": (lambda: Pickler(object()), TypeError, "file must have a 'write' attribute"),
    "dump-write-raises": (lambda: _korvex.dump(None, Flaky()), OSError, "disk full"),
    "dump-write-not-callable": (lambda: _korvex.dump(None, type("W", (), {"write": 42})()),
                                TypeError, "'int' object is not callable"),
    "init-not-called": (lambda: NoInit(io.BytesIO()).dump(None), PicklingError,
                        "Pickler.__init__() was not called by NoInit.__init__()"),
}


@pytest.mark.parametrize("call, exc, message", ERRORS.values(), ids=ERRORS.keys())
def test_argument_and_file_errors(check_leaks, call, exc, message):
    def run():
        with pytest.raises(exc) as info:
            call()
        if message is not None:
            assert str(info.value) == message

    check_leaks(run, exc, cb)


def test_write_that_raises_leaves_pickler_usable(check_leaks):
    f = Flaky()
    p = P(f, 4)

    def run():
        with pytest.raises(OSError, match="disk full"):
            p.dump(None)

    check_leaks(run, p, f)
    f.fail = False
    p.dump(False)
    assert bytes(f.data) == h("80 04 89 2e")  # PROTO 4, NEWFALSE, STOP


@needs_writer
@pytest.mark.parametrize("proto", [3, 4, 5])
def test_write_raising_midway(check_leaks, proto):
    class Once:
        """Accepts the first chunk, then fails."""

        def __init__(self):
            self.calls = 0

        def write(self, data):
            self.calls += 1
            if self.calls > 1:
                raise OSError("disk full")

    obj = [b"x" * 70000, "y" * 100000, b"z" * 70000]
    p = P(Sink(), proto)

    def run():
        f = Once()
        p.__init__(f, proto)
        with pytest.raises(OSError, match="disk full"):
            p.dump(obj)

    check_leaks(run, p, obj)


@needs_writer
def test_failures_inside_save(check_leaks):
    class Bad:
        def __reduce__(self):
            raise ZeroDivisionError("no reduce")

    class Junk:
        def __reduce__(self):
            return 42

    class RaisingId(Pickler):
        def persistent_id(self, obj):
            if obj == "boom":
                raise LookupError("no id")
            return None

    deep = []
    for _ in range(100000):
        deep = [deep]
    f = io.BytesIO()
    p = RaisingId(f, 4)
    bad, junk = Bad(), Junk()

    def run():
        with pytest.raises(ZeroDivisionError, match="no reduce"):
            p.dump([1, bad])
        with pytest.raises(PicklingError):
            p.dump([2, junk])
        with pytest.raises(LookupError, match="no id"):
            p.dump([3, "boom"])
        with pytest.raises(RecursionError):
            p.dump(deep)
        with pytest.raises(AttributeError, match="Can't pickle local object"):
            _korvex.dumps(lambda: None)
        p.clear_memo()
        f.seek(0)
        f.truncate()

    check_leaks(run, p, bad, junk, deep)
    p.dump(None)  # still usable


# ---------------------------------------------------------------------------
# Memo assignment

def test_memo_assignment_from_dict_and_view(check_leaks):
    objs = [object() for _ in range(100)]  # crosses several growth points
    memo = {id(o): (i, o) for i, o in enumerate(objs)}
    p = Pickler(io.BytesIO())
    q = Pickler(io.BytesIO())

    def run():
        p.memo = memo
        q.memo = p.memo  # a copy of another Pickler's table
        p.memo = p.memo  # its own view
        copy = q.memo.copy()
        assert len(copy) == len(objs)
        assert q.memo.__reduce__()[0] is dict
        p.memo.clear()
        q.clear_memo()
        p.memo = {}

    check_leaks(run, p, q, *objs[:3], objs[-1])


@pytest.mark.parametrize(
    "value, exc, message",
    [
        ([1, 2], TypeError, "'memo' attribute must be a PicklerMemoProxy object or dict, not list"),
        ({1: (0, 1, 2)}, TypeError, "'memo' values must be 2-item tuples"),
        ({1: [0, 1]}, TypeError, "'memo' values must be 2-item tuples"),
        ({1: ("0", 1)}, TypeError, None),
        ({1: (2**64, 1)}, OverflowError, None),
        ({1: (-1, 1)}, ValueError, None),  # a negative index would be written as a wrong fetch
    ],
    ids=["list", "3-tuple", "list-value", "str-index", "huge-index", "negative-index"],
)
def test_memo_assignment_errors_keep_the_table(check_leaks, value, exc, message):
    kept = object()
    p = Pickler(io.BytesIO())
    p.memo = {id(kept): (0, kept)}

    def run():
        with pytest.raises(exc) as info:
            p.memo = value
        if message is not None:
            assert str(info.value) == message
        assert p.memo.copy() == {id(kept): (0, kept)}

    check_leaks(run, p, kept, value)


def test_memo_deletion_refused(check_leaks):
    p = Pickler(io.BytesIO())

    def run():
        with pytest.raises(TypeError, match="^attribute deletion is not supported$"):
            del p.memo

    check_leaks(run, p)


# ---------------------------------------------------------------------------
# Re-initialisation

def test_reinitialisation_releases_the_previous_state(check_leaks):
    class Table(dict):
        pass

    f1, f2 = io.BytesIO(), Sink()
    kept = object()
    p = WithPersistentId(f1, 2)
    p.dispatch_table = Table()

    def run():
        p.memo = {id(kept): (0, kept)}
        p.__init__(f2, 5, buffer_callback=cb)
        p.dump(None)
        with pytest.raises(ValueError, match="^pickle protocol must be <= 5$"):
            p.__init__(f1, 6)
        with pytest.raises(ValueError, match="^buffer_callback needs protocol >= 5$"):
            p.__init__(f1, 4, buffer_callback=cb)
        p.__init__(f1, 2)
        p.dump(True)
        f1.seek(0)
        f1.truncate()

    check_leaks(run, p, f1, f2, kept, cb)
    assert p.memo.copy() == {}


def test_persistent_id_attribute(check_leaks):
    plain = Pickler(io.BytesIO())
    sub = WithPersistentId(io.BytesIO())

    def hook(obj):
        return None

    def run():
        plain.persistent_id = hook
        assert plain.persistent_id is hook
        with pytest.raises(TypeError, match="^attribute deletion is not supported$"):
            del plain.persistent_id
        with pytest.raises(TypeError, match="^persistent_id must be a callable taking one argument$"):
            plain.persistent_id = 42
        plain.__init__(io.BytesIO())  # re-initialisation clears the hook set through the attribute
        with pytest.raises(AttributeError, match="^persistent_id$"):
            plain.persistent_id
        # a subclass method: a fresh bound method on every read, stored unbound
        assert sub.persistent_id == sub.persistent_id
        assert sub.persistent_id is not sub.persistent_id
        sub.__init__(io.BytesIO())

    check_leaks(run, plain, sub, hook)


# ---------------------------------------------------------------------------
# Picklers collected by the garbage collector

class Holder:
    def hook(self, obj):
        return None

    def write(self, data):
        pass


def cycle_persistent_id_method(holder):
    p = WithPersistentId(io.BytesIO())
    p.holder = holder
    holder.p = p  # p -> __dict__ -> holder -> p
    return p


def cycle_persistent_id_of_other(holder):
    p = P(io.BytesIO())
    p.persistent_id = holder.hook  # p -> bound method -> holder -> p
    holder.p = p
    return p


def cycle_through_write(holder):
    p = WithPersistentId(holder)  # p -> holder.write -> holder -> p
    holder.p = p
    return p


def cycle_through_dispatch_table(holder):
    p = WithPersistentId(io.BytesIO())
    p.dispatch_table = {Holder: holder.hook}
    holder.p = p
    return p


def cycle_through_buffer_callback(holder):
    p = WithPersistentId(io.BytesIO(), 5, buffer_callback=holder.hook)
    holder.p = p
    return p


def cycle_through_memo(holder):
    p = WithPersistentId(io.BytesIO())
    holder.p = p
    p.memo = {id(holder): (0, holder)}  # the memo holds holder; not traversed, so no cycle for the collector
    holder.p = None
    return p


CYCLES = [cycle_persistent_id_method, cycle_persistent_id_of_other, cycle_through_write,
          cycle_through_dispatch_table, cycle_through_buffer_callback, cycle_through_memo]


@pytest.mark.parametrize("make", CYCLES, ids=[f.__name__[6:] for f in CYCLES])
def test_collected_picklers(check_leaks, make):
    def run():
        holder = Holder()
        p = make(holder)
        p.dump(None)
        refs = weakref.ref(p), weakref.ref(holder)
        del p, holder
        gc.collect()
        assert [r() for r in refs] == [None, None]

    check_leaks(run, Holder, WithPersistentId)


# ---------------------------------------------------------------------------
# Load paths

LOAD_PATHS = {
    "loads": lambda data: _korvex.loads(data),
    "loads-memoryview": lambda data: _korvex.loads(memoryview(data)),
    "load-bytesio": lambda data: _korvex.load(io.BytesIO(data)),
    "unpickler-load": lambda data: _korvex.Unpickler(io.BytesIO(data)).load(),
}


@needs_reader
@pytest.mark.parametrize("path", LOAD_PATHS.values(), ids=LOAD_PATHS.keys())
@pytest.mark.parametrize(
    "stream, expected",
    [
        ("4e 2e", None),  # NONE STOP
        ("80 02 88 2e", True),  # PROTO 2, NEWTRUE, STOP
        ("49 30 30 0a 2e", False),  # INT "00", STOP
        # PROTO 4, FRAME 7: EMPTY_LIST MEMOIZE MARK NONE NEWTRUE APPENDS STOP
        ("80 04 95 07 00 00 00 00 00 00 00 5d 94 28 4e 88 65 2e", [None, True]),
    ],
    ids=["none-p0", "true-p2", "false-p0", "list-p4"],
)
def test_load_paths(check_leaks, path, stream, expected):
    data = h(stream)

    def run():
        assert path(data) == expected

    check_leaks(run, data)


@needs_reader
@needs_writer
@pytest.mark.parametrize("proto", PROTOCOLS)
def test_round_trip_every_kind(check_leaks, proto):
    obj = sample()
    data = _korvex.dumps(obj, proto)

    def run():
        back = _korvex.loads(data)
        assert back["objects"] == obj["objects"]
        assert back["big"] == obj["big"]
        _korvex.load(io.BytesIO(data))

    check_leaks(run, data, Point)


@needs_reader
@pytest.mark.parametrize(
    "stream, exc, message",
    [
        ("", EOFError, "Ran out of input"),
        ("80", _korvex.UnpicklingError, "pickle data was truncated"),
        ("80 04 95 05", _korvex.UnpicklingError, "pickle data was truncated"),
        ("80 06 4e 2e", ValueError, "unsupported pickle protocol: 6"),
        ("ff", _korvex.UnpicklingError, "invalid load key, '\\xff'."),
        ("5d 4e", EOFError, "Ran out of input"),  # EMPTY_LIST NONE, then nothing
        ("28 65 2e", _korvex.UnpicklingError, None),  # MARK APPENDS STOP: no list under the mark
    ],
    ids=["empty", "proto-cut", "frame-cut", "protocol-6", "bad-opcode", "no-stop", "appends-without-list"],
)
def test_load_errors(check_leaks, stream, exc, message):
    data = h(stream)
    u = _korvex.Unpickler(io.BytesIO())

    def run():
        for call in (lambda: _korvex.loads(data), lambda: _korvex.load(io.BytesIO(data))):
            with pytest.raises(exc) as info:
                call()
            if message is not None:
                assert str(info.value) == message
        u.__init__(io.BytesIO(data))
        with pytest.raises(exc):
            u.load()
        u.__init__(io.BytesIO(h("4e 2e")))
        assert u.load() is None  # the same Unpickler reads the next stream

    check_leaks(run, data, u, exc)
