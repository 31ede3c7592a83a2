"""The api target: sequences of calls on Picklers, Unpicklers, their memo views and the module functions, with odd arguments."""
import gc
import io
import sys
import tracemalloc

import _testcapi

import _compat_korvex
import _korvex

import fuzz_files
import fuzz_objects as fo
import fuzz_restrict

# Compatibility entries that name harness objects, or that are malformed, so
# that class lookup's mapping step and its errors are reached.
_compat_korvex.NAME_MAPPING[("fuzz_compat", "plain")] = ("fuzz_objects", "Plain")
_compat_korvex.NAME_MAPPING[("fuzz_compat", "not_a_pair")] = 5
_compat_korvex.NAME_MAPPING[("fuzz_compat", "not_str")] = ("fuzz_objects", 5)
_compat_korvex.IMPORT_MAPPING["fuzz_compat_module"] = "fuzz_objects"
_compat_korvex.IMPORT_MAPPING["fuzz_compat_bad"] = 5
fuzz_restrict.SAFE_RAW = fuzz_restrict.SAFE_RAW | {
    ("fuzz_compat", "plain"), ("fuzz_compat", "not_a_pair"), ("fuzz_compat", "not_str"),
    ("fuzz_compat_module", "Plain"), ("fuzz_compat_bad", "Plain")}
fuzz_restrict.TRUSTED_RAW = fuzz_restrict.TRUSTED_RAW | fuzz_restrict.SAFE_RAW


class BadBool:
    def __bool__(self):
        raise ValueError("no truth")


class BadIndex:
    def __index__(self):
        raise ValueError("no index")


class RaisingAttribute:
    """A file whose methods cannot even be looked up."""

    def __getattr__(self, name):
        raise ValueError("no " + name)


class ReadOnlyFile:
    def read(self, n=-1):
        return b""


class RaisingProperty:
    """A class attribute whose lookup raises."""

    def __get__(self, obj, owner=None):
        raise ValueError("no hook")


class HookedPickler(_korvex.Pickler):
    """The hooks as methods, answering by turns with odd values or errors."""

    answers = (None, NotImplemented, 5, ("not", "callable"), (fo.func, ()), "BY_NAME", ValueError("hook"))
    n = 0

    def _answer(self):
        HookedPickler.n += 1
        a = self.answers[self.n % len(self.answers)]
        if isinstance(a, Exception):
            raise a
        return a

    def persistent_id(self, obj):
        a = self._answer()
        return None if a is NotImplemented else a

    def reducer_override(self, obj):
        return self._answer()


class LookupFailingPickler(_korvex.Pickler):
    persistent_id = RaisingProperty()
    reducer_override = RaisingProperty()
    dispatch_table = RaisingProperty()


class HookedUnpickler(fuzz_restrict.RestrictedUnpickler):
    def persistent_load(self, pid):
        if pid == "raise":
            raise ValueError("persistent_load")
        return ("loaded", pid)


class LookupFailingUnpickler(fuzz_restrict.RestrictedUnpickler):
    persistent_load = RaisingProperty()


class NoInitPickler(_korvex.Pickler):
    def __init__(self, *args, **kwargs):
        pass


class NoInitUnpickler(_korvex.Unpickler):
    def __init__(self, *args, **kwargs):
        pass


PROTOCOLS = (None, 0, 1, 2, 3, 4, 5, -1, -100, 6, 2**100, "2", 2.0, fo.IntSub(3), True, BadIndex())
FIXES = (True, False, 0, 2, BadBool())
VALUES = (None, 1, "a", b"b", [1, [2]], {"k": (1, 2)}, {3}, fo.Plain(1), 2**80, 1.5, bytearray(b"x"),
          bytearray(b"L" * 70000), _korvex.PickleBuffer(b"pb"), fo.Reduced(4, [1], {1: 2}, 3), frozenset({1}),
          fo.Persistent("k"), fo.ViaTable(1), fo.ViaOverride(2))
ENCODINGS = ("ASCII", "bytes", "latin1", "utf-8", b"ASCII", "a\0b", fo.StrSub("latin1"), 5, "\udc80", "")
ERRORS = ("strict", "replace", "surrogateescape", b"strict", "a\0b", None, "nosuchhandler")
STREAMS = (b"N.", b"\x80\x04K\x01.", b"(K\x01K\x02l.", b"", b"\x97.", b"P1\n.", b"N", b"\x80\x02]q\x00h\x00a.",
           b"Praise\n.", b"\x80\x02U\x01xQ.", b"\x80\x04(K\x01\x8c\x01a\x94h\x00K\x02u.")
MEMO_NAMES = ("fuzz_objects", "Plain", "fuzz_compat", "plain", "not_a_pair", "not_str", "fuzz_compat_module",
              "fuzz_compat_bad", "builtins", "set", "Outer.Inner", "Missing", "func.<locals>.inner")


def _buffers(ch):
    return ch.pick((None, (), [b"x", bytearray(b"y")], 5, iter([]), (i for i in [1, 2]), "ab"))


def _reader_options(ch):
    """Some of the reader's keyword arguments, with odd values."""
    kwargs = {}
    for key, choices in (("encoding", ENCODINGS), ("errors", ERRORS), ("fix_imports", FIXES)):
        if ch.chance(2):
            kwargs[key] = ch.pick(choices)
    if ch.chance(2):
        kwargs["buffers"] = _buffers(ch)
    return kwargs


def _file_for_writing(ch):
    return ch.pick((fuzz_files.Sink(), io.BytesIO(), object(), RaisingAttribute(), 5))


def _file_for_reading(ch):
    data = ch.pick(STREAMS)
    return ch.pick((io.BytesIO(data), fuzz_files.PeekIntoFile(data), fuzz_files.ReadFile(data), object(),
                    RaisingAttribute(), ReadOnlyFile()))


# Run in a subinterpreter: the module made afresh there (its initialisation,
# under allocation failures), then its state cleared or unregistered by hand
# under a Pickler and an Unpickler made before; every entry point must then
# raise, and the teardown meet the cleared state. Ends in an error (a traceback
# on stderr, a status of -1) if anything raised what it should not.
SUBINTERPRETER = r"""
import sys
sys.path[:] = %(path)r
import gc, importlib.util, io, _testcapi
window, cut, lost, ready = %(window)r, %(cut)r, %(lost)r, %(ready)r
if ready:
    # What the module takes from other modules is there already: the
    # allocation failures fall in its own initialisation.
    import copyreg, codecs, functools, _compat_korvex
    spec = importlib.util.find_spec("_korvex")
expected = (MemoryError, RuntimeError, ImportError, AttributeError, TypeError, ValueError, OSError)
def unexpected(e):
    if isinstance(e, SystemError) and window and str(e) == lost:
        return False
    return not isinstance(e, expected) or isinstance(e, SystemError)
problems = []
mod = None
if window:
    _testcapi.set_nomemory(*window)
try:
    try:
        if ready:
            mod = importlib.util.module_from_spec(spec)
        else:
            import _korvex as mod
    finally:
        _testcapi.remove_mem_hooks()
except Exception as e:
    if unexpected(e):
        problems.append(("the import", e))
if mod is not None and cut:
    p = mod.Pickler(io.BytesIO(), 2)
    u = mod.Unpickler(io.BytesIO(b"\x80\x02cbuiltins\nlen\nq\x00."))
    import ctypes
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    mdef = api.PyModule_GetDef(mod)
    # PyModuleDef: m_base (40 bytes), name, doc, size, methods, slots, traverse, clear, free
    ctypes.CFUNCTYPE(ctypes.c_int, ctypes.py_object)(ctypes.c_void_p.from_address(mdef + 88).value)(mod)
    if cut == 2:
        api.PyState_RemoveModule.argtypes = [ctypes.c_void_p]
        api.PyState_RemoveModule(mdef)
    class C:
        pass
    for fn in (lambda: mod.dumps(C()), lambda: p.dump([1, C()]), lambda: mod.dumps(len, 2), u.load,
               lambda: mod.loads(b"\x80\x02X"), lambda: mod.loads(b"\x80\x02\x82\x01."),
               lambda: mod.loads(b"\x80\x02K\x01K\x02\x85q\x00h\x00\x93."), lambda: u.find_class("a", "b"),
               lambda: mod.dumps(C, 0), lambda: mod.loads(b"(I1\nI2\nt\x81.")):
        try:
            fn()
        except Exception as e:
            if unexpected(e):
                problems.append(("a call on the cleared module", e))
    gc.collect()
if problems:
    raise AssertionError(problems)
"""


class Session:
    """The objects a sequence works on, and what it must not do to them."""

    def __init__(self, ch, lost):
        self.ch = ch
        self.lost = lost  # the interpreter's own lost exception (see fuzz_korvex)
        HookedPickler.n = 0  # the answers depend on the input alone
        self.picklers = [_korvex.Pickler(io.BytesIO())]
        self.unpicklers = [fuzz_restrict.RestrictedUnpickler(io.BytesIO(b"N."))]

    def pickler(self):
        return self.ch.pick(self.picklers)

    def unpickler(self):
        return self.ch.pick(self.unpicklers)

    # ---- Picklers ----

    def new_pickler(self):
        ch = self.ch
        form = ch.int(4)
        args = (_file_for_writing(ch), ch.pick(PROTOCOLS))
        kwargs = {}
        if ch.chance(2):
            kwargs["fix_imports"] = ch.pick(FIXES)
        if ch.chance(2):
            kwargs["buffer_callback"] = ch.pick((None, lambda b: True, lambda b: False, 5))
        if form == 0:
            p = _korvex.Pickler(*args, **kwargs)
        elif form == 1:
            p = _korvex.Pickler.__new__(_korvex.Pickler)
            self.picklers.append(p)
            p.__init__(*args, **kwargs)
            return
        elif form == 2:
            p = ch.pick((NoInitPickler, HookedPickler, LookupFailingPickler))(*args)
        else:
            self.pickler().__init__(*args, **kwargs)
            return
        self.picklers.append(p)

    def pickler_dump(self):
        self.pickler().dump(self.ch.pick(VALUES))

    def pickler_attribute(self):
        ch = self.ch
        p = self.pickler()
        name = ch.pick(("bin", "fast", "dispatch_table", "persistent_id", "memo"))
        form = ch.int(3)
        if form == 0:
            getattr(p, name)
        elif form == 1:
            delattr(p, name)
        elif name == "memo":
            obj = ch.pick(VALUES)
            p.memo = ch.pick(({}, {id(obj): (0, obj)}, {1: (0,)}, {1: "x"}, {1: (0, obj, 2)},
                              {"k": (0, obj)}, {1: (-1, obj)}, {1: (2**40, obj)}, {1: ("i", obj)}, [1],
                              self.pickler().memo, self.unpickler().memo))
        else:
            setattr(p, name, ch.pick((0, 1, -1, 2**70, "x", None, {}, {int: lambda o: (int, (0,))},
                                      lambda o: None, fo.func, BadIndex())))

    def pickler_memo(self):
        ch = self.ch
        p = self.pickler()
        proxy = p.memo
        form = ch.int(4)
        if form == 0:
            proxy.copy()
        elif form == 1:
            proxy.clear()
        elif form == 2:
            proxy.__reduce__()
        else:
            _korvex.dumps(proxy, ch.int(6))
        if ch.chance(2):
            p.clear_memo()
        p.__sizeof__()

    # ---- Unpicklers ----

    def new_unpickler(self):
        ch = self.ch
        kwargs = _reader_options(ch)
        f = _file_for_reading(ch)
        form = ch.int(4)
        if form == 0:
            self.unpicklers.append(fuzz_restrict.RestrictedUnpickler(f, **kwargs))
        elif form == 1:
            u = fuzz_restrict.RestrictedUnpickler.__new__(fuzz_restrict.RestrictedUnpickler)
            self.unpicklers.append(u)
            u.__init__(f, **kwargs)
        elif form == 2:
            self.unpicklers.append(ch.pick((NoInitUnpickler, HookedUnpickler, LookupFailingUnpickler))(f))
        else:
            self.unpickler().__init__(f, **kwargs)

    def unpickler_load(self):
        self.unpickler().load()

    def unpickler_attribute(self):
        ch = self.ch
        u = self.unpickler()
        form = ch.int(4)
        if form == 0:
            u.persistent_load
        elif form == 1:
            del u.persistent_load
        elif form == 2:
            u.persistent_load = ch.pick((fuzz_restrict.inert_persistent_load, 5, None))
        else:
            obj = ch.pick(VALUES)
            u.memo = ch.pick(({}, {0: obj}, {-1: obj}, {"x": obj}, {2**40: obj}, {10**6: obj, 3: obj},
                              {2**70: obj}, [1], self.unpickler().memo, self.pickler().memo))

    def unpickler_memo(self):
        ch = self.ch
        u = self.unpickler()
        proxy = u.memo
        form = ch.int(3)
        if form == 0:
            proxy.copy()
        elif form == 1:
            proxy.clear()
        else:
            proxy.__reduce__()
        u.__sizeof__()

    def find_class(self):
        ch = self.ch
        u = self.unpickler()
        args = [ch.pick(MEMO_NAMES) for _ in range(ch.pick((2, 2, 2, 1, 3)))]
        if ch.chance(8):
            args[0] = 5
        u.find_class(*args)

    # ---- the module functions ----

    def module_dump(self):
        ch = self.ch
        kwargs = {}
        if ch.chance(2):
            kwargs["fix_imports"] = ch.pick(FIXES)
        if ch.chance(2):
            kwargs["buffer_callback"] = ch.pick((None, lambda b: True, 5))
        if ch.chance(2):
            _korvex.dumps(ch.pick(VALUES), ch.pick(PROTOCOLS), **kwargs)
        else:
            _korvex.dump(ch.pick(VALUES), _file_for_writing(ch), ch.pick(PROTOCOLS), **kwargs)

    def module_load(self):
        ch = self.ch
        kwargs = _reader_options(ch)
        if ch.chance(2):
            data = ch.pick(STREAMS)
            _korvex.loads(ch.pick((data, bytearray(data), memoryview(data), memoryview(b"N.N.")[::2], "N.", 5)),
                          **kwargs)
        else:
            _korvex.load(_file_for_reading(ch), **kwargs)

    def collector(self):
        """The collector's view of what the objects hold (their traverse functions), and a collection."""
        ch = self.ch
        obj = ch.pick((self.pickler(), self.unpickler()))
        gc.get_referents(obj)
        if ch.chance(2):
            gc.get_referents(obj.memo)
        if ch.chance(8):
            gc.collect()

    # Each subinterpreter is slow to make under the sanitizer, and costs
    # memory that the interpreter never gives back (ctypes, which the cut
    # needs, about 200 KB): a process makes a bounded number.
    subinterpreters_left = 100
    cuts_left = 30

    def subinterpreter(self):
        ch = self.ch
        if not ch.chance(8) or Session.subinterpreters_left <= 0:
            return  # costly: a new interpreter each time
        Session.subinterpreters_left -= 1
        cut = ch.int(3)
        if cut:
            if Session.cuts_left <= 0:
                cut = 0
            Session.cuts_left -= 1
        window = None
        ready = ch.chance(2)
        if ready and ch.chance(2):
            # About 100 allocations. Not while it imports the modules it
            # reads: the interpreter's dict iterators are not safe under
            # allocation failures (one frees an object it never tracked).
            start = ch.int(128)
            window = (start, start + 1 + ch.int(4))
        code = SUBINTERPRETER % dict(path=list(sys.path), window=window, cut=cut, lost=self.lost, ready=ready)
        # A new interpreter deadlocks while tracemalloc traces the raw
        # allocator (its hook takes the lock the new interpreter holds).
        tracing = tracemalloc.is_tracing()
        if tracing:
            tracemalloc.stop()
        try:
            status = _testcapi.run_in_subinterp(code)
        finally:
            if tracing:
                tracemalloc.start(1)
        if status != 0:
            raise AssertionError("subinterpreter (window %r): see its traceback" % (window,))

    OPERATIONS = ("subinterpreter", "collector", "new_pickler", "pickler_dump", "pickler_attribute", "pickler_memo", "new_unpickler",
                  "unpickler_load", "unpickler_attribute", "unpickler_memo", "find_class", "module_dump",
                  "module_load")

    def run(self, expected, failures):
        ch = self.ch
        for _ in range(1 + ch.int(24)):
            if ch.left() == 0:
                break
            name = ch.pick(self.OPERATIONS)
            op = getattr(self, name)
            try:
                if name == "subinterpreter":
                    op()  # its failures are its own: a new interpreter is not made under them
                else:
                    failures(ch, 6).call(op)
            except Exception as e:
                if not expected(e):
                    raise
