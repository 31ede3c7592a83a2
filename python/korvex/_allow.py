"""The globals the safe loader admits by default, and the Python 2 name mapping as the reader applies it."""
from __future__ import annotations

from typing import Dict, FrozenSet, Optional, Tuple

import _compat_korvex  # type: ignore[import-untyped]  # plain dicts, no stubs

Pair = Tuple[str, str]

_BUILTINS = ("bool", "int", "float", "complex", "str", "bytes", "bytearray", "list", "tuple", "dict",
             "set", "frozenset", "slice", "range", "object", "type", "Ellipsis", "NotImplemented")
_COLLECTIONS = ("OrderedDict", "defaultdict", "deque", "Counter", "ChainMap", "UserDict", "UserList",
                "UserString")
_DATETIME = ("date", "time", "datetime", "timedelta", "timezone")

# Value types whose rebuilding from stream data builds the value and nothing else, and the
# helpers the writer uses for them in protocols 0 to 2 (the loader hands those out checked).
DEFAULT_ALLOW: FrozenSet[Pair] = frozenset(
    [("builtins", n) for n in _BUILTINS]
    + [("collections", n) for n in _COLLECTIONS]
    + [("datetime", n) for n in _DATETIME]
    + [("decimal", "Decimal"), ("fractions", "Fraction"), ("uuid", "UUID"),
       ("copyreg", "_reconstructor"), ("_codecs", "encode")])

# How many levels of nesting a call result adds above the items of its arguments: 0 for
# constructors that copy or convert what they are given, 2 for ChainMap (itself and its
# list of maps); every other callable counts as 1.
CALL_LEVELS: Dict[Pair, int] = dict.fromkeys(
    [("builtins", n) for n in ("bool", "int", "float", "complex", "str", "bytes", "bytearray", "list",
                               "tuple", "dict", "set", "frozenset", "range", "object", "type")]
    + [("collections", n) for n in ("OrderedDict", "defaultdict", "deque", "Counter")]
    + [("decimal", "Decimal"), ("fractions", "Fraction"), ("uuid", "UUID"), ("_codecs", "encode"),
       ("copyreg", "_reconstructor")], 0)
CALL_LEVELS[("collections", "ChainMap")] = 2


def python3_pair(module: str, name: str) -> Optional[Pair]:
    """The pair a reader with fix_imports resolves for (module, name) in a protocol 0 to 2 stream,
    or None when the tables hold something else than names there."""
    mapped = _compat_korvex.NAME_MAPPING.get((module, name))
    if mapped is None:
        new_module = _compat_korvex.IMPORT_MAPPING.get(module)
        mapped = (new_module, name) if new_module is not None else (module, name)
    if type(mapped) is tuple and len(mapped) == 2 and all(isinstance(p, str) for p in mapped):
        return mapped
    return None


def resolved_pair(module: str, name: str, protocol: int, fix_imports: bool = True) -> Optional[Pair]:
    """The pair the reader looks up for a global named in a stream of that protocol."""
    if protocol < 3 and fix_imports:
        return python3_pair(module, name)
    return (module, name)


def admitted_target(module: str, name: str, fix_imports: bool, among: FrozenSet[Pair]) -> Optional[Pair]:
    """The pair the safe loader resolves for a global the stream names, or None when it is not admitted.

    Python 2 names are mapped as the reader maps them; the reader maps only below protocol 3,
    which a find_class cannot see, so a pair whose two readings differ is resolved only when
    both are admitted, or by its Python 3 name when only that one is.
    """
    raw = (module, name)
    mapped = python3_pair(module, name) if fix_imports else raw
    if mapped == raw:
        return raw if raw in among else None
    if raw in among and mapped in among:
        return raw
    if mapped is not None and mapped in among and python3_pair(*mapped) == mapped:
        return mapped
    return None
