"""The api target: sequences of calls on Picklers, Unpicklers, their memo views and the module functions, with odd arguments."""
import io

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


class NoInitPickler(_korvex.Pickler):
    def __init__(self, *args, **kwargs):
        pass


class NoInitUnpickler(_korvex.Unpickler):
    def __init__(self, *args, **kwargs):
        pass


PROTOCOLS = (None, 0, 1, 2, 3, 4, 5, -1, -100, 6, 2**100, "2", 2.0, fo.IntSub(3), True, BadIndex())
FIXES = (True, False, 0, 2, BadBool())
VALUES = (None, 1, "a", b"b", [1, [2]], {"k": (1, 2)}, {3}, fo.Plain(1), 2**80, 1.5, bytearray(b"x"))
ENCODINGS = ("ASCII", "bytes", "latin1", "utf-8", b"ASCII", "a\0b", fo.StrSub("latin1"), 5, "\udc80", "")
ERRORS = ("strict", "replace", "surrogateescape", b"strict", "a\0b", None, "nosuchhandler")
STREAMS = (b"N.", b"\x80\x04K\x01.", b"(K\x01K\x02l.", b"", b"\x97.", b"P1\n.", b"N", b"\x80\x02]q\x00h\x00a.")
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


class Session:
    """The objects a sequence works on, and what it must not do to them."""

    def __init__(self, ch):
        self.ch = ch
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
            p = NoInitPickler(*args)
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
            self.unpicklers.append(NoInitUnpickler(f))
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

    OPERATIONS = ("new_pickler", "pickler_dump", "pickler_attribute", "pickler_memo", "new_unpickler",
                  "unpickler_load", "unpickler_attribute", "unpickler_memo", "find_class", "module_dump",
                  "module_load")

    def run(self, expected, failures):
        ch = self.ch
        for _ in range(1 + ch.int(24)):
            if ch.left() == 0:
                break
            op = getattr(self, ch.pick(self.OPERATIONS))
            try:
                with failures(ch, 6):
                    op()
            except Exception as e:
                if not expected(e):
                    raise
