"""What a fuzzed stream may name: an audit-hook veto for every class lookup, and a restricting Unpickler."""
import codecs
import collections
import copyreg
import functools
import sys

import _compat_korvex
import _korvex

import fuzz_objects


class Forbidden(Exception):
    """A stream named something the fuzzer does not allow."""


# Harmless to fetch and to call with anything a stream can build.
_SAFE_BUILTINS = ("set", "frozenset", "object", "int", "float", "complex", "bool", "tuple", "list",
                  "dict", "slice", "len", "Ellipsis", "NotImplemented")
_OBJECT_NAMES = (
    "Plain", "Plain.method", "Outer", "Outer.Inner", "Outer.Inner.Deep", "Outer.Inner.method",
    "WithInitArgs", "WithSetstate", "Slotted", "SlottedDict", "ListSub", "DictSub", "SetSub", "IntSub",
    "StrSub", "TupleSub", "BytesSub", "AppendOnly", "AddOnly", "Bare", "Meta", "WithMeta", "NewArgs",
    "NewArgs.__new__", "NewArgsEx", "NewArgsEx.__new__", "Reduced", "rebuild_reduced",
    "set_reduced_state", "ByName", "BY_NAME", "ReduceEx", "make_reduce_ex", "ViaCopyreg", "ViaTable",
    "ViaOverride", "Persistent", "Extension", "Extension2", "Extension4", "func", "boom", "ret_none",
    "TupleIterType", "Hostile", "HostileList", "HostileDict", "HostileKey", "hostile_setter",
    "hostile_func", "state_of", "orphan", "BadExt", "BadExt2", "RevBad", "RevBad2",
    # Names that resolve to nothing, or that the reader refuses by form.
    "Missing", "Outer.Missing", "Outer.Inner.Missing.x", "func.<locals>.inner", "Outer..Inner",
)
SAFE = {("builtins", n) for n in _SAFE_BUILTINS}
SAFE |= {("fuzz_objects", n) for n in _OBJECT_NAMES}
SAFE |= {("copyreg", "_reconstructor"), ("copyreg", "__newobj__"), ("copyreg", "__newobj_ex__"),
         ("functools", "partial"), ("collections", "OrderedDict")}


def _limit_size(args):
    if not args:
        return
    if len(args) == 1 and isinstance(args[0], (bytes, bytearray, list, tuple)) and len(args[0]) <= 1 << 20:
        return
    raise Forbidden("size or encoding arguments are not allowed")


def safe_bytearray(*args):
    _limit_size(args)
    return bytearray(*args)


def safe_bytes(*args):
    _limit_size(args)
    return bytes(*args)


def safe_type(obj):
    if obj is None or obj is Ellipsis or obj is NotImplemented:
        return type(obj)
    raise Forbidden("type() of that is not allowed")


_TEXT_CODECS = {"latin1", "latin-1", "iso-8859-1", "utf-8", "utf8", "ascii"}


def safe_encode(obj, encoding="utf-8", errors="strict"):
    if not isinstance(obj, str) or not isinstance(encoding, str) or encoding.lower() not in _TEXT_CODECS:
        raise Forbidden("only text codecs are allowed")
    if not isinstance(errors, str) or errors not in ("strict", "replace", "ignore", "surrogatepass"):
        raise Forbidden("error handler not allowed")
    return codecs.encode(obj, encoding, errors)


def safe_str(*args):
    if len(args) > 1:
        raise Forbidden("decoding is not allowed")
    return str(*args)


def safe_range(*args):
    r = range(*args)
    if len(r) > 1 << 16:
        raise Forbidden("range too long")
    return r


_NEW_TYPES = (object, int, float, complex, bool, tuple, list, dict, set, frozenset, slice,
              collections.OrderedDict)


def _own_attribute(classes, name):
    return any(name in c.__dict__ for c in classes if c.__module__ == "fuzz_objects")


def safe_getattr(obj, name, *default):
    """getattr for the names the writer emits: nested classes, methods of harness objects, __new__."""
    if not isinstance(name, str):
        raise Forbidden("attribute name must be a str")
    if isinstance(obj, type):
        harness = obj.__module__ == "fuzz_objects"
        if name == "__new__" and (harness or obj in _NEW_TYPES):
            return getattr(obj, name, *default)
        if harness and not name.startswith("_") and _own_attribute(obj.__mro__, name):
            return getattr(obj, name, *default)
    elif not name.startswith("_") and (_own_attribute(type(obj).__mro__, name)
                                       or name in getattr(obj, "__dict__", ())):
        return getattr(obj, name, *default)
    raise Forbidden("attribute %r not allowed" % (name,))


WRAPPED = {
    ("builtins", "bytearray"): (bytearray, safe_bytearray),
    ("builtins", "bytes"): (bytes, safe_bytes),
    ("builtins", "type"): (type, safe_type),
    ("builtins", "getattr"): (getattr, safe_getattr),
    ("builtins", "range"): (range, safe_range),
    ("builtins", "str"): (str, safe_str),
    ("_codecs", "encode"): (codecs.encode, safe_encode),
}


def _with_python2_names(pairs):
    """The pairs plus the Python 2 spellings a protocol 0 to 2 writer uses for them."""
    out = set(pairs)
    for module, name in pairs:
        if (module, name) in _compat_korvex.REVERSE_NAME_MAPPING:
            mapped = _compat_korvex.REVERSE_NAME_MAPPING[(module, name)]
            if isinstance(mapped, tuple) and len(mapped) == 2 and all(isinstance(m, str) for m in mapped):
                out.add(mapped)  # (the harness plants malformed entries too)
        elif module in _compat_korvex.REVERSE_IMPORT_MAPPING:
            out.add((_compat_korvex.REVERSE_IMPORT_MAPPING[module], name))
    return frozenset(out)


SAFE_RAW = _with_python2_names(SAFE)
WRAPPED_RAW = {}
for _pair, (_real, _wrapper) in WRAPPED.items():
    for _raw in _with_python2_names({_pair}):
        WRAPPED_RAW[_raw] = _wrapper
TRUSTED_RAW = SAFE_RAW | frozenset(WRAPPED_RAW)

# While set, the stream being read was written by this process's writer from
# a harness graph, and may also name the wrapped callables themselves.
STATE = {"trusted": False}


def _audit(event, args):
    if event != "pickle.find_class":
        return
    allowed = TRUSTED_RAW if STATE["trusted"] else SAFE_RAW
    if (args[0], args[1]) not in allowed:
        raise Forbidden("global %r.%r is not allowed" % (args[0], args[1]))


_installed = []


def install():
    """Installs the veto once per process; every class lookup of every Unpickler goes through it."""
    if not _installed:
        sys.addaudithook(_audit)
        _installed.append(True)


class RestrictedUnpickler(_korvex.Unpickler):
    """Resolves the allowed names; from an untrusted stream, the callables that could do harm with
    stream arguments are wrapped."""

    def find_class(self, module, name):
        wrapper = WRAPPED_RAW.get((module, name))
        if wrapper is not None and not STATE["trusted"]:
            return wrapper
        return super().find_class(module, name)


class PersistentUnpickler(RestrictedUnpickler):
    """Persistent ids are looked up in a table the caller fills; nothing is imported or called."""

    table = {}

    def persistent_load(self, pid):
        try:
            return self.table[pid]
        except (KeyError, TypeError):
            raise _korvex.UnpicklingError("unknown persistent id")


def inert_persistent_load(pid):
    """A persistent-load hook that does nothing with the id but wrap it."""
    return ("persistent", pid)


assert all(hasattr(copyreg, n) for m, n in SAFE if m == "copyreg")
assert hasattr(functools, "partial")
assert all(n.split(".")[0] in vars(fuzz_objects) or "Missing" in n or "<locals>" in n or ".." in n
           for m, n in SAFE if m == "fuzz_objects")
