"""Coverage-guided fuzz targets for _korvex (atheris): the reader, round trips, the writer under hostile hooks, the API.

Usage: fuzz_korvex.py TARGET [libFuzzer arguments]; TARGET is reader, roundtrip, writer, api, or replay
(every target's inputs in one run, each prefixed by its target's number, for coverage reports).
"""
import gc
import hashlib
import io
import os
import sys
import traceback
import tracemalloc

import atheris

import _korvex
import _testcapi  # the interpreter's own test hooks: allocation failures on request

import fuzz_api
import fuzz_coverage
import fuzz_files
import fuzz_graphs
import fuzz_objects as fo
import fuzz_restrict
import fuzz_streams

fuzz_restrict.install()

# Errors a hostile input may legitimately end in. Anything else, SystemError
# above all, is a fault; so is an error raised by the harness's own checks.
EXPECTED = (_korvex.PickleError, fuzz_restrict.Forbidden, ValueError, TypeError, AttributeError,
            KeyError, IndexError, EOFError, OverflowError, MemoryError, RecursionError, RuntimeError,
            BufferError, LookupError, OSError, NotImplementedError, ZeroDivisionError, UnicodeError,
            ImportError)

# Memory a load may use beyond what it was given: a fixed allowance plus a
# constant factor of the input (the reader must not allocate for lengths
# that a stream only claims).
MEM_FIXED = 4 << 20
MEM_PER_BYTE = 512
MEMCHECK = os.environ.get("KXFUZZ_MEMCHECK", "1") == "1"

# cp1252 is a codec written in Python: it is handed what the reader decodes.
ENCODINGS = (("ASCII", "strict"), ("cp1252", "strict"), ("bytes", "strict"), ("utf-8", "surrogateescape"))


STATS = {"recursion": 0, "written": 0, "interpreter_lost": 0}

# Python 3.9 sets up a function's opcode cache on the function's 1024th call,
# and when that allocation fails the frame ends with no exception set; the
# caller then raises this. It is the interpreter's (no module code runs in
# between), so it is let pass, but only from a block of allocation failures.
INTERPRETER_LOST = "_PyEval_EvalFrameDefault returned NULL without setting an error"


def expected(exc):
    if isinstance(exc, SystemError) and AllocationFailures.active and str(exc) == INTERPRETER_LOST:
        STATS["interpreter_lost"] += 1
        return True
    if isinstance(exc, (SystemError, fuzz_graphs.Mismatch, AssertionError)):
        return False
    return isinstance(exc, EXPECTED)


class AllocationFailures:
    """Makes a few of the interpreter's allocations fail, from a chosen one on, while it calls a function."""

    # Whether the call made last made allocations fail.
    active = False

    def __init__(self, ch, one_in=4):
        self.window = None
        if one_in and ch.chance(one_in):
            # Mostly early, sometimes deep into a large graph or stream.
            start = ch.int(400) if ch.chance(2) else ch.int(1 << (9 + ch.int(5)))
            self.window = (start, start + 1 + ch.int(4))

    def call(self, fn):
        AllocationFailures.active = self.window is not None
        if self.window is None:
            return fn()
        CollectorHold.hold()
        # An items iterator (a dict's, an OrderedDict's) allocates its result
        # pair when it is made, and when that fails it releases itself before
        # it was ever tracked, which crashes the interpreter (3.9 to 3.13).
        # With pairs in the interpreter's free list it never allocates one.
        spare = [(None, i) for i in range(PAIRS_KEPT)]
        del spare
        _testcapi.set_nomemory(*self.window)
        try:
            return fn()
        finally:
            # No Python-level call here: a window not reached yet would be met
            # by the call itself (a with statement's __exit__), and left open.
            _testcapi.remove_mem_hooks()


# As many pairs as the interpreter's free list keeps.
PAIRS_KEPT = 2000


class CollectorHold:
    """Keeps the collector from running from the first allocation failure of an input to the input's end.

    Python 3.9 and 3.10 clear a dying MemoryError (its traceback, and so the
    frames and objects it holds, whose finalizers run) before they untrack
    it: a collection run then, by a hostile finalizer or on its own, finds it
    unreachable and frees it a second time, and the first release crashes.
    """

    NEEDED = sys.version_info < (3, 11)
    held = False
    was_enabled = False

    @classmethod
    def hold(cls):
        if cls.NEEDED and not cls.held:
            cls.held = True
            cls.was_enabled = gc.isenabled()
            gc.disable()

    @classmethod
    def release(cls):
        if cls.held:
            cls.held = False
            if cls.was_enabled:
                gc.enable()


def collect():
    """The hostile actions' collection, left out while the collector is held."""
    if not CollectorHold.held:
        gc.collect()


def per_input(target):
    """The target, with the collector let go once the input (and every error it raised) is done with."""
    def run(data):
        try:
            target(data)
        finally:
            CollectorHold.release()
    return run


def clean_up():
    fo.CURRENT.update(pickler=None, unpickler=None, actions=None, script=None, count=0)


# ---- hostile actions ----

def unpickler_actions(u, f):
    other = fuzz_restrict.RestrictedUnpickler(io.BytesIO(b"N."))
    other.load()

    def replace_memo():
        u.memo = {0: "replaced", 7: [], 300: None}

    def set_find_class():
        u.find_class = lambda module, name: ("found", module, name)

    def swap_file_data():
        f.data = f.data[: f.pos] + b"N."

    return [
        lambda: u.memo.clear(), replace_memo, lambda: setattr(u, "memo", other.memo),
        lambda: setattr(u, "memo", {}), lambda: u.load(), lambda: u.__init__(io.BytesIO(b"N.")),
        lambda: setattr(u, "persistent_load", fuzz_restrict.inert_persistent_load),
        lambda: delattr(u, "persistent_load"), set_find_class, collect,
        lambda: u.memo.copy(), lambda: u.__sizeof__(), swap_file_data,
        lambda: (_ for _ in ()).throw(ValueError("hostile")),
        lambda: setattr(u, "memo", u.memo), lambda: setattr(u, "memo", [1]), lambda: delattr(u, "memo"),
        lambda: setattr(u, "memo", {-1: 1}), lambda: setattr(u, "memo", {"k": 1}),
        lambda: setattr(u, "memo", {2**64: 1}),
        lambda: setattr(u, "memo", {1 << 20: "far", 3: "near", 2**31: [], (1 << 20) + 1: ()}),
    ]


def pickler_actions(p, gen, sink):
    pool = gen.pool

    def mutate():
        for obj in pool[-8:]:
            if isinstance(obj, list):
                obj.extend([None] * 3) if len(obj) < 2000 else obj.clear()
            elif isinstance(obj, dict):
                obj.clear() if obj else obj.update({1: 2, 3: 4})
            elif isinstance(obj, set):
                obj.clear() if obj else set.add(obj, 1)
            elif isinstance(obj, bytearray):
                obj.extend(b"grown" * 4) if len(obj) < 200000 else obj.clear()
            elif hasattr(obj, "__dict__") and type(obj).__module__ == "fuzz_objects":
                obj.__dict__.clear() if obj.__dict__ else setattr(obj, "new", [obj])

    def swap_class():
        for obj in pool[-8:]:
            if type(obj) is fo.Plain:
                # A class that only this instance holds: the next swap lets it go.
                obj.__class__ = type("Transient", (fo.Plain,), {})
                return
            if type(obj).__name__ == "Transient":
                obj.__class__ = fo.Plain
                return
            for a, b in ((fo.Plain, fo.Outer.Inner), (fo.Outer.Inner, fo.Plain), (fo.ListSub, fo.HostileList),
                         (fo.HostileList, fo.ListSub)):
                if type(obj) is a:
                    obj.__class__ = b
                    return

    def release_buffers():
        for obj in pool:
            if isinstance(obj, _korvex.PickleBuffer) and obj is not fuzz_graphs.NONCONTIGUOUS:
                obj.release()

    def mutate_chunks():
        for c in sink.chunks[-4:]:
            if isinstance(c, bytearray):
                c.clear()

    return [
        lambda: p.clear_memo(), lambda: p.memo.clear(), lambda: setattr(p, "memo", {}),
        lambda: setattr(p, "memo", _korvex.Pickler(io.BytesIO()).memo), lambda: p.dump([1]),
        lambda: p.__init__(io.BytesIO()), lambda: setattr(p, "fast", not p.fast),
        lambda: setattr(p, "bin", 1 - p.bin), lambda: setattr(p, "persistent_id", lambda o: None),
        lambda: setattr(p, "dispatch_table", {}), lambda: delattr(p, "dispatch_table"),
        mutate, mutate, swap_class, release_buffers, mutate_chunks, collect, pool.clear,
        lambda: (_ for _ in ()).throw(ValueError("hostile")),
    ]


def run_some(ch, actions, n):
    """Runs n actions picked from `actions`; anything but an expected error is a fault."""
    for _ in range(n):
        try:
            ch.pick(actions)()
        except Exception as e:
            if not expected(e):
                raise


def pickler_between_dumps(p, x):
    """What a caller may do to a Pickler between dumps: memos given back, replaced by odd dicts
    (indices near every opcode width), persistent_id replaced and read back."""
    other = _korvex.Pickler(io.BytesIO(), 2)
    shared = ["shared"]
    other.dump([shared, shared, "shared"])

    def sparse_memo():
        objs = fuzz_graphs.members(x, 16)
        p.memo = {id(o): (i, o) for i, o in zip((0, 255, 256, 65535, 65536, 2**31 - 1, 2**31, 2**32 + 5), objs)}

    def bound_persistent_id():
        p.persistent_id = HostilePickler.persistent_id.__get__(p)

    return [
        lambda: setattr(p, "memo", p.memo.copy()), lambda: setattr(p, "memo", p.memo),
        lambda: setattr(p, "memo", other.memo), lambda: setattr(p, "memo", {1: 5}),
        lambda: setattr(p, "memo", {1: ("a", 1)}), lambda: setattr(p, "memo", {1: (-1, 1)}),
        lambda: setattr(p, "memo", {1: (2**70, 1)}), lambda: setattr(p, "memo", {1: (1,)}),
        lambda: setattr(p, "memo", [1]), lambda: delattr(p, "memo"), lambda: p.memo.__reduce__(),
        sparse_memo, sparse_memo, bound_persistent_id, lambda: setattr(p, "persistent_id", 5),
        lambda: p.persistent_id, lambda: gc.get_referents(p), lambda: p.__sizeof__(), lambda: p.dump(x),
        lambda: p.dump(x),
    ]


# ---- the reader ----

def make_buffers(ch):
    out = []
    for _ in range(ch.int(4)):
        form = ch.int(4)
        data = ch.raw(ch.int(64))
        out.append((data, bytearray(data), _korvex.PickleBuffer(bytearray(data)), memoryview(data))[form])
    return out


def read_stream(stream, cfg, fflags, seed, ch):
    source = cfg & 7
    encoding, errors = ENCODINGS[(cfg >> 4) & 3]
    fix = bool(cfg & 64)
    buffers = make_buffers(ch) if cfg & 128 else None
    kw = dict(fix_imports=fix, encoding=encoding, errors=errors, buffers=buffers)
    if source == 0:
        return [_korvex.loads(stream, **kw)]
    if source == 1:
        return [_korvex.loads(bytearray(stream), **kw)]
    if source == 2:
        return [_korvex.loads(memoryview(b"  " + stream)[2:], **kw)]
    if source == 3:
        return [_korvex.load(fuzz_files.ReadFile(stream, fflags, seed), **kw)]
    f = fuzz_files.FILE_TYPES[source - 4](stream, fflags, seed)
    u = fuzz_restrict.RestrictedUnpickler(f, **kw)
    if ch.chance(2):
        u.persistent_load = fuzz_restrict.inert_persistent_load
    fo.CURRENT.update(unpickler=u, actions=unpickler_actions(u, f),
                      script=[ch.int(256) for _ in range(1 + ch.int(8))], count=0)
    results = []
    for _ in range(1 + ch.int(3)):
        results.append(u.load())
    # Between loads the memo may be read, replaced and traversed freely.
    run_some(ch, fo.CURRENT["actions"] + [lambda: gc.get_referents(u)], ch.int(4))
    return results


def reader(data):
    if len(data) < 2:
        return
    cfg, fflags = data[0], data[1]
    body = data[2:]
    if cfg & 8:
        ch = fuzz_streams.Choices(atheris.FuzzedDataProvider(body))
        stream = fuzz_streams.generate(ch)
        seed = ch.int(1 << 16)
    else:
        stream = body
        seed = fflags
        ch = fuzz_streams.Choices(atheris.FuzzedDataProvider(body[-8:]))
    results = []
    try:
        if MEMCHECK:
            tracemalloc.reset_peak()
            base = tracemalloc.get_traced_memory()[0]
        try:
            results = AllocationFailures(ch, 8).call(lambda: read_stream(stream, cfg, fflags, seed, ch))
        except Exception as e:
            if not expected(e):
                raise
        if MEMCHECK:
            peak = tracemalloc.get_traced_memory()[1] - base
            limit = MEM_FIXED + MEM_PER_BYTE * len(stream)
            if peak > limit:
                raise AssertionError("a load of %d bytes used %d bytes (limit %d)" % (len(stream), peak, limit))
    finally:
        clean_up()
    # What was read can be written again, in some protocol.
    for obj in results[:1]:
        try:
            _korvex.dumps(obj, protocol=seed % 6)
        except Exception as e:
            if not expected(e):
                raise


# ---- round trips ----

class HookPickler(_korvex.Pickler):
    """Persistent ids, an own dispatch table and reducer_override, all deterministic."""

    dispatch_table = {fo.ViaTable: fo.reduce_via_table}

    def persistent_id(self, obj):
        if type(obj) is fo.Persistent:
            return ("p", obj.key)
        return None

    def reducer_override(self, obj):
        if type(obj) is fo.ViaOverride:
            return fo.reduce_via_override(obj)
        return NotImplemented


class Collector:
    """A buffer_callback: buffers by turns out-of-band (kept) or in-band."""

    def __init__(self, pattern):
        self.pattern = pattern
        self.n = 0
        self.kept = []

    def __call__(self, buf):
        inband = (self.pattern >> (self.n % 8)) & 1
        self.n += 1
        if not inband:
            self.kept.append(buf)
        return inband


def dump_all(x, proto, hooks, fix, pattern):
    """The stream from dumps, dump and Pickler.dump, which must agree byte for byte."""
    streams = []
    buffers = None
    cb = (lambda: Collector(pattern)) if proto == 5 and pattern is not None else (lambda: None)
    if hooks:
        for _ in range(2):
            sink = fuzz_files.Sink()
            c = cb()
            HookPickler(sink, proto, fix_imports=fix, buffer_callback=c).dump(x)
            streams.append(sink.getvalue())
            buffers = c.kept if c else None
    else:
        c = cb()
        streams.append(_korvex.dumps(x, proto, fix_imports=fix, buffer_callback=c))
        buffers = c.kept if c else None
        sink = fuzz_files.Sink()
        _korvex.dump(x, sink, proto, fix_imports=fix, buffer_callback=cb())
        streams.append(sink.getvalue())
        sink = fuzz_files.Sink()
        _korvex.Pickler(sink, proto, fix_imports=fix, buffer_callback=cb()).dump(x)
        streams.append(sink.getvalue())
    for i, s in enumerate(streams[1:]):
        if s != streams[0]:
            raise AssertionError("protocol %d: stream %d differs from the first (%d vs %d bytes)"
                                 % (proto, i + 1, len(s), len(streams[0])))
    return streams[0], buffers


def roundtrip_protocol(x, gen, proto, ch):
    hooks = gen.hooks
    fix = not ch.chance(3)
    pattern = ch.int(256) if ch.chance(2) else None
    if proto < gen.min_protocol or gen.unpicklable:
        try:
            dump_all(x, proto, hooks, fix, pattern)
        except (_korvex.PicklingError, TypeError, RecursionError):
            return
        raise AssertionError("protocol %d: an unpicklable graph was written: %.300r" % (proto, x))
    try:
        stream, buffers = dump_all(x, proto, hooks, fix, pattern)
    except RecursionError:
        STATS["recursion"] += 1
        return  # a cycle through constructor arguments cannot be written
    STATS["written"] += 1
    unpickler = fuzz_restrict.PersistentUnpickler if hooks else fuzz_restrict.RestrictedUnpickler
    # Protocol 0 writes a persistent id as its str().
    fuzz_restrict.PersistentUnpickler.table = dict(gen.persistent)
    fuzz_restrict.PersistentUnpickler.table.update((str(k), v) for k, v in gen.persistent.items())
    fuzz_restrict.STATE["trusted"] = True
    try:
        if not hooks:
            fuzz_graphs.same(x, _korvex.loads(stream, buffers=buffers))
        kind = fuzz_files.FILE_TYPES[ch.int(4)]
        f = kind(stream + b"\x00trailing")
        y = unpickler(f, buffers=buffers).load()
        fuzz_graphs.same(x, y)
        if f.pos != len(stream):
            raise AssertionError("protocol %d: the file was left at %d, not after STOP at %d"
                                 % (proto, f.pos, len(stream)))
        if pattern is None and (isinstance(x, (list, dict)) or type(x) is fo.Plain):
            # The memo outlives a dump and a load: the second copy is a fetch of the first.
            sink = fuzz_files.Sink()
            p = (HookPickler if hooks else _korvex.Pickler)(sink, proto, fix_imports=fix)
            p.dump(x)
            p.dump(x)
            u = unpickler(kind(sink.getvalue()))
            first = u.load()
            if u.load() is not first:
                raise AssertionError("protocol %d: the second load did not fetch the first object" % proto)
            fuzz_graphs.same(x, first)
    finally:
        fuzz_restrict.STATE["trusted"] = False


def roundtrip_modes(x, gen, proto, ch):
    """Fast mode (no memo: shared parts come back as copies, cycles are refused), bin=0 (text opcodes
    for the memo at a binary protocol), and a memo copied out, cleared and assigned back."""
    if proto < gen.min_protocol or gen.unpicklable or gen.hooks:
        return
    sink = fuzz_files.Sink()
    p = _korvex.Pickler(sink, proto)
    form = ch.int(3)
    if form == 2 and not (isinstance(x, (list, dict)) or type(x) is fo.Plain):
        form = 1  # only a memoized object is fetched by the second dump
    fuzz_restrict.STATE["trusted"] = True
    try:
        roundtrip_mode(x, gen, proto, p, sink, form)
    except RecursionError:
        STATS["recursion"] += 1  # as in roundtrip_protocol
    finally:
        fuzz_restrict.STATE["trusted"] = False


def roundtrip_mode(x, gen, proto, p, sink, form):
    if form == 0:
        p.fast = True
        cyclic = gen.cyclic
        if fuzz_graphs.tree_size(x, 4000) is None:
            # Shared parts are written again each time they are reached, and
            # a cycle only ends at the depth limit: a small cycle instead.
            x = [1, {"k": "v"}]
            x.append(x)
            cyclic = True
        try:
            p.dump(x)
        except (ValueError, _korvex.PicklingError) as e:
            # A cycle is refused, or recurses to the limit first (a reduce
            # value with a state setter names its object again, and in fast
            # mode that writes it again); past the limit the import behind a
            # global fails, and its message, which has a %R, is lost too.
            if cyclic or (type(e) is _korvex.PicklingError and not e.args):
                return
            raise
        fuzz_graphs.same(x, _korvex.loads(sink.getvalue()), identity=False)
    elif form == 1:
        p.bin = 0
        p.dump(x)
        fuzz_graphs.same(x, _korvex.loads(sink.getvalue()))
    else:
        p.dump(x)
        memo = p.memo.copy()
        p.clear_memo()
        p.memo = memo
        p.dump(x)
        u = fuzz_restrict.RestrictedUnpickler(fuzz_files.ReadFile(sink.getvalue()))
        first = u.load()
        if u.load() is not first:
            raise AssertionError("protocol %d: a dump after the memo was assigned back did not fetch" % proto)
        fuzz_graphs.same(x, first)


def roundtrip_failures(x, proto, ch):
    """Writing and reading back under allocation failures: anything but an expected error is a fault."""
    stream = None
    for step in range(2 + ch.int(3)):
        if step == 0:
            fn = lambda: _korvex.dumps(x, proto)
        elif step == 1:
            fn = lambda: _korvex.Pickler(fuzz_files.Sink(), proto).dump(x)
        elif stream is None:
            return
        elif step == 2:
            fn = lambda: _korvex.loads(stream)
        else:
            f = fuzz_files.FILE_TYPES[ch.int(4)](stream)
            fn = lambda: fuzz_restrict.RestrictedUnpickler(f).load()
        try:
            result = AllocationFailures(ch, 1).call(fn)
            if step == 0:
                stream = result
        except Exception as e:
            if not expected(e):
                raise


def roundtrip(data):
    ch = fuzz_streams.Choices(atheris.FuzzedDataProvider(data))
    failures = ch.chance(3)
    gen = fuzz_graphs.GraphGen(ch, hooks=ch.chance(3))
    x = gen.graph()
    for proto in range(6):
        try:
            roundtrip_protocol(x, gen, proto, ch)
            if ch.chance(3):
                roundtrip_modes(x, gen, proto, ch)
        except fuzz_graphs.Mismatch as e:
            raise AssertionError("protocol %d: %s" % (proto, e))
    if failures and not gen.hooks and not gen.unpicklable:
        fuzz_restrict.STATE["trusted"] = True
        try:
            roundtrip_failures(x, max(gen.min_protocol, ch.int(6)), ch)
        finally:
            fuzz_restrict.STATE["trusted"] = False


# ---- the writer under hostile hooks ----

class HostilePickler(_korvex.Pickler):
    modes = (0,)
    odd = (0,)
    calls = 0

    def _mode(self):
        self.calls += 1
        return self.modes[self.calls % len(self.modes)]

    def persistent_id(self, obj):
        fo.act(1)
        mode = self._mode()
        if mode == 7 and type(obj) is fo.Persistent:
            return obj.key
        if mode == 6:
            return fo.ODD_PIDS[self.calls % len(fo.ODD_PIDS)]
        return None

    def reducer_override(self, obj):
        fo.act(2)
        mode = self._mode()
        if mode == 4:
            return (fo.func, ())
        if mode == 5:
            return "BY_NAME"
        if mode == 6:
            return 42
        if mode == 7:
            return (fo.func, (), fo.Hostile(3), iter([1, fo.Hostile(4)]), iter([(1, 2)]), fo.hostile_setter)
        if mode == 8:
            return fo.ODD_REDUCE[self.odd[self.calls % len(self.odd)]](obj)
        return NotImplemented


class HostileTable:
    """A dispatch_table whose lookups act; it knows only ViaTable."""

    def __init__(self, odd=()):
        self.odd = odd
        self.calls = 0

    def __getitem__(self, cls):
        fo.act(3)
        if cls is fo.ViaTable:
            return fo.reduce_via_table
        self.calls += 1
        if self.odd and cls.__module__ == "fuzz_objects":
            # Now and then another class is reduced oddly, or by something that cannot be called.
            pick = self.odd[self.calls % len(self.odd)]
            if pick < len(fo.ODD_REDUCE):
                return fo.ODD_REDUCE[pick]
            if pick == len(fo.ODD_REDUCE):
                return 42
        raise KeyError(cls)


def writer(data):
    ch = fuzz_streams.Choices(atheris.FuzzedDataProvider(data))
    failing = ch.chance(4)
    gen = fuzz_graphs.GraphGen(ch, hooks=True, hostile=True)
    x = gen.graph()
    proto = ch.pick((0, 1, 2, 3, 4, 5, -1, None))
    sink = fuzz_files.Sink(hostile=True, keep=ch.chance(2))
    cb = Collector(ch.int(256)) if proto in (5, -1) and ch.chance(2) else None
    p = HostilePickler(sink, proto, buffer_callback=cb)
    p.modes = tuple(ch.int(9) for _ in range(1 + ch.int(6)))
    p.odd = tuple(ch.int(len(fo.ODD_REDUCE)) for _ in range(1 + ch.int(4)))
    if ch.chance(2):
        p.dispatch_table = HostileTable(tuple(ch.int(2 * len(fo.ODD_REDUCE)) for _ in range(ch.int(4))))
    p.fast = ch.chance(8)
    fo.CURRENT.update(pickler=p, actions=pickler_actions(p, gen, sink),
                      script=[ch.int(256) for _ in range(1 + ch.int(8))], count=0)
    try:
        for _ in range(1 + ch.int(2)):
            try:
                AllocationFailures(ch, 1 if failing else 0).call(lambda: p.dump(x))
            except Exception as e:
                if not expected(e):
                    raise
        if ch.chance(2):
            try:
                _korvex.dumps(x, proto)
            except Exception as e:
                if not expected(e):
                    raise
        run_some(ch, pickler_between_dumps(p, x), ch.int(6))
    finally:
        clean_up()
    # The Pickler is still usable: set up again, it writes a stream that reads back.
    sink = fuzz_files.Sink()
    p.persistent_id = lambda obj: None
    p.__init__(sink, 2 if proto is None else proto)
    p.dump([1, "two", (3.0,)])
    if _korvex.loads(sink.getvalue()) != [1, "two", (3.0,)]:
        raise AssertionError("a Pickler used by a hostile dump writes wrong streams afterwards")


# ---- the API with odd arguments ----

def api(data):
    try:
        fuzz_api.Session(fuzz_streams.Choices(atheris.FuzzedDataProvider(data)), INTERPRETER_LOST).run(expected, AllocationFailures)
    finally:
        clean_up()


TARGETS = {"reader": reader, "roundtrip": roundtrip, "writer": writer, "api": api}


def replay(data):
    """Coverage only: a finding here is the fuzzing run's to report, so the replay goes on past it."""
    if not data or data[0] >= len(fuzz_coverage.REPLAY_TARGETS):
        return
    try:
        TARGETS[fuzz_coverage.REPLAY_TARGETS[data[0]]](data[1:])
    except Exception as e:
        sys.stderr.write("replay: %s: %s (input sha1 %s)\n" % (type(e).__name__, e, hashlib.sha1(data).hexdigest()))
        if not expected(e):
            traceback.print_exc()


TARGETS["replay"] = replay


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in TARGETS:
        sys.exit("usage: %s {%s} [libFuzzer arguments]" % (sys.argv[0], ",".join(TARGETS)))
    target = TARGETS[sys.argv.pop(1)]
    if MEMCHECK and target in (reader, replay):
        tracemalloc.start(1)
    atheris.Setup(sys.argv, per_input(target))
    atheris.Fuzz()


if __name__ == "__main__":
    main()
