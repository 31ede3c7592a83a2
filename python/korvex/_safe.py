"""Loading streams from elsewhere: an Unpickler that admits only an allow-list of globals."""
from __future__ import annotations

import _codecs
import copyreg
import sys
import threading
import types
from typing import Any, Callable, Dict, FrozenSet, Iterable, List, Optional, Set, Tuple, Union

import _korvex
from _korvex import UnpicklingError

from korvex._allow import DEFAULT_ALLOW, Pair, admitted_target, python3_pair
from korvex._machine import Machine
from korvex._stream import Reader, StreamError, iter_ops

_HEAPTYPE = 1 << 9
_real_reconstructor = copyreg._reconstructor  # type: ignore[attr-defined]
_real_encode = _codecs.encode
_Allowed = Union[Pair, type, Callable[..., Any]]


class ForbiddenGlobal(UnpicklingError):
    """A stream names a global that the allow-list does not admit.

    `module` and `name` are the names as the stream spelled them.
    """

    def __init__(self, module: str, name: str, reason: Optional[str] = None) -> None:
        super().__init__(*((module, name) if reason is None else (module, name, reason)))
        self.module = module
        self.name = name
        self.reason = reason

    def __str__(self) -> str:
        text = "forbidden global: module %r, name %r" % (self.module, self.name)
        return text if self.reason is None else "%s (%s)" % (text, self.reason)


class _InputLimit(Exception):
    """Raised from inside the reader's file calls; not an UnpicklingError, which the loop would
    turn into the end-of-input error."""


def _pair_of(entry: Any) -> Tuple[Pair, Any]:
    """The (module, qualified name) of an allow-list entry, and the object when one was given."""
    if isinstance(entry, tuple):
        if len(entry) != 2 or not all(type(part) is str and part for part in entry):
            raise TypeError("allow-list pairs are (module, qualified name) with two non-empty str, not %r"
                            % (entry,))
        return entry, None
    if isinstance(entry, types.ModuleType):
        raise TypeError("a whole module cannot be allowed (%s); allow its classes and functions one by one"
                        % entry.__name__)
    module = getattr(entry, "__module__", None)
    qualname = getattr(entry, "__qualname__", None)
    if type(module) is not str or type(qualname) is not str or not callable(entry):
        raise TypeError("allow-list entries are (module, qualified name) pairs, classes or functions, not %r"
                        % (entry,))
    if "<locals>" in qualname.split("."):
        raise ValueError("%s.%s is defined inside a function: no stream can name it" % (module, qualname))
    return (module, qualname), entry


class _Prefix:
    """Stands for a class that is not admitted itself but holds an admitted nested class,
    so that the getattr form of nested names (protocols 0 to 3) can reach it."""

    __slots__ = ("module", "qualname")
    module: str
    qualname: str

    def __init__(self, module: str, qualname: str) -> None:
        object.__setattr__(self, "module", module)
        object.__setattr__(self, "qualname", qualname)

    def __setattr__(self, key: str, value: Any) -> None:
        raise AttributeError("read-only")

    def __repr__(self) -> str:
        return "<prefix of allowed names %s.%s>" % (self.module, self.qualname)


class _Checked:
    """A reconstruction helper handed out in place of the real one; it accepts the writer's forms only."""

    __slots__ = ("policy",)
    policy: "_Policy"
    module = ""
    name = ""
    accepts = ""

    def __init__(self, policy: "_Policy") -> None:
        object.__setattr__(self, "policy", policy)

    def __setattr__(self, key: str, value: Any) -> None:
        # A stream may BUILD on anything it can name: this one keeps its checks.
        raise AttributeError("read-only")

    def refuse(self) -> ForbiddenGlobal:
        return ForbiddenGlobal(self.module, self.name, "only %s is accepted" % self.accepts)

    def __repr__(self) -> str:
        return "<checked %s.%s>" % (self.module, self.name)


class _CheckedEncode(_Checked):
    __slots__ = ()
    module, name, accepts = "_codecs", "encode", "encode(str, 'latin1')"

    def __call__(self, *args: Any) -> bytes:
        if len(args) == 2 and type(args[0]) is str and type(args[1]) is str and args[1] == "latin1":
            return args[0].encode("latin-1")
        raise self.refuse()


class _CheckedType(_Checked):
    __slots__ = ()
    module, name, accepts = "builtins", "type", "type(None), type(Ellipsis) or type(NotImplemented)"

    def __call__(self, *args: Any) -> type:
        if len(args) == 1 and (args[0] is None or args[0] is Ellipsis or args[0] is NotImplemented):
            return type(args[0])
        raise self.refuse()


class _CheckedReconstructor(_Checked):
    __slots__ = ()
    module, name = "copyreg", "_reconstructor"
    accepts = "_reconstructor(cls, base, state) with an allowed class, its first built-in base and a state of that base"

    def __call__(self, *args: Any) -> Any:
        if len(args) != 3:
            raise self.refuse()
        cls, base, state = args
        if not isinstance(cls, type) or not cls.__flags__ & _HEAPTYPE or not self.policy.holds(cls):
            raise self.refuse()
        first = next(b for b in cls.__mro__ if not b.__flags__ & _HEAPTYPE)
        if base is not first or not self.policy.holds(base):
            raise self.refuse()
        if (state is not None) if base is object else (type(state) is not base):
            raise self.refuse()
        return _real_reconstructor(cls, base, state)


class _CheckedGetattr(_Checked):
    __slots__ = ()
    module, name, accepts = "builtins", "getattr", "getattr(obj, name) that reaches an allowed nested name"

    def __call__(self, *args: Any) -> Any:
        if len(args) != 2 or type(args[1]) is not str or "." in args[1] or not args[1]:
            raise self.refuse()
        obj, attr = args
        outer = obj if type(obj) is _Prefix else None
        if outer is not None:
            unused = getattr(_active, "prefixes", None)
            if unused is not None:
                unused.pop(id(outer), None)
        pair = (outer.module, outer.qualname) if outer is not None else self.policy.pair_held(obj)
        if pair is None:
            raise self.refuse()
        nested = (pair[0], pair[1] + "." + attr)
        if nested in self.policy.pairs:
            return self.policy.resolve(nested)
        if nested in self.policy.prefixes:
            return _Prefix(*nested)
        raise ForbiddenGlobal(nested[0], nested[1])


class _Policy:
    """An allow-list: the pairs it admits, the objects it was given, and what it has resolved."""

    def __init__(self, allow: Optional[Iterable[_Allowed]], default_allow: bool) -> None:
        pairs: Set[Pair] = set(DEFAULT_ALLOW) if default_allow else set()
        self.expected: Dict[Pair, Any] = {}
        for entry in allow or ():
            pair, obj = _pair_of(entry)
            pairs.add(pair)
            if obj is not None:
                self.expected[pair] = obj
        prefixes = set()
        for module, qualname in pairs:
            parts = qualname.split(".")
            for i in range(1, len(parts)):
                prefixes.add((module, ".".join(parts[:i])))
        if prefixes:
            # Nested names of protocols 0 to 3 are written as getattr(outer, name).
            pairs.add(("builtins", "getattr"))
        self.pairs: FrozenSet[Pair] = frozenset(pairs)
        self.prefixes: FrozenSet[Pair] = frozenset(prefixes - pairs)
        self.checked: Dict[int, Tuple[Any, _Checked]] = {
            id(real): (real, wrapper(self)) for real, wrapper in (
                (_real_encode, _CheckedEncode), (type, _CheckedType),
                (_real_reconstructor, _CheckedReconstructor), (getattr, _CheckedGetattr))}
        # id -> (object, pair) of every admitted object handed out, for the checks above.
        self.held: Dict[int, Tuple[Any, Pair]] = {}
        self.lock = threading.Lock()

    def admit(self, obj: Any, module: str, name: str, pairs: Tuple[Pair, ...],
              watched: Optional[Dict[int, Tuple[Any, Tuple[Any, ...]]]]) -> Any:
        """What find_class hands out for an admitted object: the object, or its checked helper."""
        expected = [self.expected[p] for p in pairs if p in self.expected]
        if expected and not any(obj is e for e in expected):
            raise ForbiddenGlobal(module, name, "the module holds another object under that name")
        checked = self.checked.get(id(obj))
        if checked is not None and checked[0] is obj:
            return checked[1]
        if id(obj) not in self.held:
            with self.lock:
                self.held.setdefault(id(obj), (obj, pairs[0]))
        if watched is not None and id(obj) not in watched:
            before = _snapshot(obj)
            if before is not None:
                watched[id(obj)] = (obj, before)
        return obj

    def holds(self, obj: Any) -> bool:
        entry = self.held.get(id(obj))
        return entry is not None and entry[0] is obj

    def pair_held(self, obj: Any) -> Optional[Pair]:
        entry = self.held.get(id(obj))
        return entry[1] if entry is not None and entry[0] is obj else None

    def resolve(self, pair: Pair) -> Any:
        """Imports and walks an admitted dotted name, as the reader does for protocol 4."""
        module, qualname = pair
        sys.audit("pickle.find_class", module, qualname)
        __import__(module)
        obj = sys.modules[module]
        for part in qualname.split("."):
            obj = getattr(obj, part)
        return self.admit(obj, module, qualname, (pair,), getattr(_active, "watched", None))


_policies: Dict[Any, _Policy] = {}
_policies_lock = threading.Lock()


_default_policy: Optional[_Policy] = None


def _policy(allow: Optional[Iterable[_Allowed]], default_allow: bool) -> _Policy:
    global _default_policy
    if allow is None and default_allow is True:
        if _default_policy is None:
            _default_policy = _Policy((), True)
        return _default_policy
    entries = tuple(allow) if allow is not None else ()
    try:
        key: Any = (default_allow, frozenset(entries))
        hash(key)
    except TypeError:
        return _Policy(entries, default_allow)
    policy = _policies.get(key)
    if policy is None:
        policy = _Policy(entries, default_allow)
        with _policies_lock:
            if len(_policies) >= 64:
                _policies.clear()
            _policies[key] = policy
    return policy


def _changed_message(changed: List[str]) -> str:
    return "the stream changed attributes of %s; they were put back" % ", ".join(changed)


# The admitted globals of the load running on this thread, with what BUILD could change on them.
_active = threading.local()


def _snapshot(obj: Any) -> Optional[Tuple[Any, ...]]:
    """What a stream could change on a global by BUILD: for classes and functions of Python code."""
    if isinstance(obj, type):
        if not obj.__flags__ & _HEAPTYPE:
            return None
        return (dict(vars(obj)), obj.__name__, obj.__qualname__, obj.__bases__)
    if isinstance(obj, types.FunctionType):
        return (dict(vars(obj)), obj.__code__, obj.__defaults__, obj.__kwdefaults__, obj.__name__,
                obj.__qualname__, obj.__module__, obj.__doc__)
    return None


def _restore(obj: Any, before: Tuple[Any, ...]) -> bool:
    """Puts back what a stream changed on a global; True when something had changed."""
    now = _snapshot(obj)
    if now is None or (now[0].keys() == before[0].keys()
                       and all(now[0][k] is v for k, v in before[0].items())
                       and all(a is b for a, b in zip(now[1:], before[1:]))):
        return False
    if isinstance(obj, type):
        for key in now[0].keys() - before[0].keys():
            delattr(obj, key)
        names: Tuple[str, ...] = ("__name__", "__qualname__", "__bases__")
    else:
        obj.__dict__.clear()
        names = ("__code__", "__defaults__", "__kwdefaults__", "__name__", "__qualname__", "__module__",
                 "__doc__")
    for key, value in before[0].items():
        if now[0].get(key) is not value:
            try:
                setattr(obj, key, value)
            except (AttributeError, TypeError):
                pass
    for key, value, old in zip(names, before[1:], now[1:]):
        if value is not old:
            setattr(obj, key, value)
    return True


class _Whole:
    """A bytes-like object as a file whose peek() hands out all of the rest at once, so that the
    reader works from memory as it does for loads()."""

    __slots__ = ("view", "at")

    def __init__(self, view: memoryview) -> None:
        self.view = view
        self.at = 0

    def peek(self, n: int = 0) -> memoryview:
        return self.view[self.at:]

    def read(self, n: int = -1) -> memoryview:
        start = self.at
        self.at = len(self.view) if n is None or n < 0 else min(len(self.view), start + n)
        return self.view[start:self.at]

    def readinto(self, buf: Any) -> int:
        n = min(len(buf), len(self.view) - self.at)
        buf[:n] = self.view[self.at:self.at + n]
        self.at += n
        return n

    def readline(self, limit: int = -1) -> bytes:
        rest = bytes(self.view[self.at:])
        end = rest.find(b"\n")
        size = len(rest) if end < 0 else end + 1
        if limit is not None and 0 <= limit < size:
            size = limit
        self.at += size
        return rest[:size]


class _Counted:
    """A file whose reads stop at a byte budget: the reader's calls go through this."""

    def __init__(self, file: Any, budget: int) -> None:
        self.file = file
        self.left = budget
        if hasattr(file, "peek"):
            self.peek = self._peek
        if hasattr(file, "readinto"):
            self.readinto = self._readinto

    def _spend(self, n: int) -> None:
        if n > self.left:
            raise _InputLimit()
        self.left -= n

    def _peek(self, n: int = 0) -> Any:
        return memoryview(self.file.peek(n))[:self.left]

    def read(self, n: int = -1) -> Any:
        if n is None or n < 0:
            n = self.left + 1
        self._spend(min(n, self.left + 1))
        out = self.file.read(n)
        self.left += n - len(out)
        return out

    def _readinto(self, buf: Any) -> int:
        self._spend(len(buf))
        got = self.file.readinto(buf)
        self.left += len(buf) - (got or 0)
        return got

    def readline(self) -> Any:
        out = self.file.readline(self.left + 1)
        self._spend(len(out))
        return out


class _Swapped:
    """The reader's file when the stream is checked before loading: each load reads from the
    bytes the check read and kept."""

    def __init__(self) -> None:
        self.now = _Whole(memoryview(b""))

    def peek(self, n: int = 0) -> Any:
        return self.now.peek(n)

    def read(self, n: int = -1) -> Any:
        return self.now.read(n)

    def readinto(self, buf: Any) -> int:
        return self.now.readinto(buf)

    def readline(self) -> Any:
        return self.now.readline()


class SafeUnpickler(_korvex.Unpickler):
    """An Unpickler whose find_class admits only the globals of an allow-list.

    SafeUnpickler(file, *, allow=None, default_allow=True, persistent_load=None,
                  max_bytes=None, max_depth=None, fix_imports=True, encoding='ASCII',
                  errors='strict', buffers=None)

    The allow-list is DEFAULT_ALLOW plus `allow`, or `allow` alone with default_allow=False.
    Entries are (module, qualified name) pairs, or classes and functions, whose __module__
    and __qualname__ are taken and which must be the very object the module holds. Each
    entry admits that one name: never a whole module, a prefix or an attribute of it.
    Anything else the stream names raises ForbiddenGlobal before its module is imported.
    The reconstruction helpers (copyreg._reconstructor, _codecs.encode, builtins.type, and
    builtins.getattr, admitted when a nested name is) are handed out checked: they accept
    the writer's own forms only. Persistent ids are refused unless persistent_load is given. max_bytes refuses streams
    longer than that many bytes; max_depth refuses streams whose containers nest deeper,
    which is worked out from the stream before anything is built.
    """

    def __init__(self, file: Any, *, allow: Optional[Iterable[_Allowed]] = None, default_allow: bool = True,
                 persistent_load: Optional[Callable[[Any], Any]] = None, max_bytes: Optional[int] = None,
                 max_depth: Optional[int] = None, fix_imports: bool = True, encoding: str = "ASCII",
                 errors: str = "strict", buffers: Optional[Iterable[Any]] = None) -> None:
        if max_bytes is not None or max_depth is not None:
            for limit, value in (("max_bytes", max_bytes), ("max_depth", max_depth)):
                if value is not None and (type(value) is not int or value < 0):
                    raise ValueError("%s must be a non-negative int or None, not %r" % (limit, value))
        self._policy = _policy(allow, default_allow)
        self._fix_imports = bool(fix_imports)
        self._max_bytes = max_bytes
        self._max_depth = max_depth
        self._file = file
        self._machine: Optional[Machine] = None
        self._watched: Dict[int, Tuple[Any, Tuple[Any, ...]]] = {}
        self._prefixes: Dict[int, Tuple[_Prefix, str, str]] = {}
        self._whole = True      # whether the depth check saw all of the stream the load reads
        source = file
        if (max_depth is not None or max_bytes is not None) and not (
                hasattr(file, "read") and hasattr(file, "readline")):
            raise TypeError("file must have 'read' and 'readline' attributes")
        if max_depth is not None:
            source = self._swapped = _Swapped()
        elif max_bytes is not None:
            source = _Counted(file, max_bytes)
        super().__init__(source, fix_imports=fix_imports, encoding=encoding, errors=errors, buffers=buffers)
        if persistent_load is not None:
            self.persistent_load = persistent_load

    def find_class(self, module_name: str, global_name: str) -> Any:
        policy = self._policy
        target = admitted_target(module_name, global_name, self._fix_imports, policy.pairs)
        if target is None:
            prefix = policy.prefixes and admitted_target(module_name, global_name, self._fix_imports,
                                                         policy.prefixes)
            if prefix:
                token = _Prefix(*prefix)
                self._prefixes[id(token)] = (token, module_name, global_name)
                return token
            raise ForbiddenGlobal(module_name, global_name)
        obj = _korvex.Unpickler.find_class(self, *target)
        # The reader resolved the pair as written or its Python 3 name, by the stream's protocol.
        pairs: List[Optional[Pair]] = [target, (module_name, global_name)]
        if self._fix_imports:
            pairs.append(python3_pair(module_name, global_name))
        return policy.admit(obj, module_name, global_name, tuple(p for p in pairs if p and p in policy.pairs),
                            self._watched)

    def load(self) -> Any:
        if self._max_depth is not None:
            self._check_depth()
        self._watched = {}
        self._prefixes = {}
        outer = (getattr(_active, "watched", None), getattr(_active, "prefixes", None))
        _active.watched, _active.prefixes = self._watched, self._prefixes
        try:
            result = super().load()
        except BaseException as exc:
            changed = self._settle(outer)
            if changed:
                raise UnpicklingError(_changed_message(changed)) from exc
            if isinstance(exc, _InputLimit):
                raise UnpicklingError("the stream is longer than max_bytes=%s" % self._max_bytes) from None
            raise
        changed = self._settle(outer)
        if changed:
            raise UnpicklingError(_changed_message(changed))
        if not self._whole:
            # The check stopped at a fault that the load went past: what followed went unchecked.
            raise UnpicklingError("the stream could not be checked for max_depth past its fault")
        self._whole = True
        for _, module_name, global_name in self._prefixes.values():
            # Named, but never the start of an allowed nested name.
            raise ForbiddenGlobal(module_name, global_name)
        return result

    def _settle(self, outer: Tuple[Any, Any]) -> List[str]:
        """Undoes what a load did to shared objects: changes to admitted globals, and checked
        helpers that the extension cache kept for codes this load resolved."""
        _active.watched, _active.prefixes = outer
        cache = copyreg._extension_cache  # type: ignore[attr-defined]
        if cache:
            for code, value in list(cache.items()):
                if isinstance(value, (_Checked, _Prefix)):
                    cache.pop(code, None)
        changed = []
        for obj, before in self._watched.values():
            if _restore(obj, before):
                changed.append("%s.%s" % (getattr(obj, "__module__", "?"), getattr(obj, "__qualname__", "?")))
        self._watched = {}
        return changed

    def _check_depth(self) -> None:
        """Reads the next stream through a model of the reader and keeps its bytes for the load."""
        record = bytearray()
        if self._machine is None:
            self._machine = Machine(graph=True, fix_imports=self._fix_imports, allow=self._policy.pairs,
                                    check_values=False)
        reader = Reader(self._file, record=record, limit=self._max_bytes)
        self._machine.begin(keep_memo=True)
        self._whole = _follow(self._machine, reader)
        if self._max_bytes is not None and len(record) > self._max_bytes:
            raise UnpicklingError("the stream is longer than max_bytes=%d" % self._max_bytes)
        _check_nesting(self._machine, self._max_depth)
        self._swapped.now = _Whole(memoryview(bytes(record)))


def _follow(machine: Machine, reader: Reader) -> bool:
    """Runs the model to the end of one stream; False when it stopped at a fault of the
    stream's structure. The loader then meets that fault itself, at the same opcode, and
    reports it in its own words: every opcode before it has been seen."""
    try:
        for op in iter_ops(reader):
            if machine.step(*op):
                return True
    except StreamError:
        return False
    return True


def _check_nesting(machine: Machine, max_depth: Optional[int]) -> None:
    if max_depth is not None:
        depth = machine.deepest()
        if depth > max_depth:
            raise UnpicklingError("the stream nests containers %d deep, deeper than max_depth=%d"
                                  % (depth, max_depth))


def _view(data: Any) -> memoryview:
    view = memoryview(data)
    if view.ndim != 1 or view.format not in ("B", "b", "c"):
        view = view.cast("B")
    return view


def safe_loads(data: Any, *, allow: Optional[Iterable[_Allowed]] = None, default_allow: bool = True,
               persistent_load: Optional[Callable[[Any], Any]] = None, max_bytes: Optional[int] = None,
               max_depth: Optional[int] = None, buffers: Optional[Iterable[Any]] = None,
               encoding: str = "ASCII", errors: str = "strict", fix_imports: bool = True) -> Any:
    """Reads an object from a bytes-like object, admitting only the allow-list's globals
    (see SafeUnpickler for the arguments)."""
    view = _view(data)
    if max_bytes is not None and (type(max_bytes) is not int or max_bytes < 0):
        raise ValueError("max_bytes must be a non-negative int or None, not %r" % (max_bytes,))
    if max_bytes is not None and len(view) > max_bytes:
        raise UnpicklingError("the stream is longer than max_bytes=%d" % max_bytes)
    source = _Whole(view)
    u = SafeUnpickler(source, allow=allow, default_allow=default_allow, persistent_load=persistent_load,
                      max_depth=None, fix_imports=fix_imports, encoding=encoding, errors=errors,
                      buffers=buffers)
    if max_depth is not None:
        if type(max_depth) is not int or max_depth < 0:
            raise ValueError("max_depth must be a non-negative int or None, not %r" % (max_depth,))
        machine = Machine(graph=True, fix_imports=bool(fix_imports), allow=u._policy.pairs, check_values=False)
        machine.begin()
        u._whole = _follow(machine, Reader(view))
        _check_nesting(machine, max_depth)
    return u.load()


def safe_load(file: Any, *, allow: Optional[Iterable[_Allowed]] = None, default_allow: bool = True,
              persistent_load: Optional[Callable[[Any], Any]] = None, max_bytes: Optional[int] = None,
              max_depth: Optional[int] = None, buffers: Optional[Iterable[Any]] = None,
              encoding: str = "ASCII", errors: str = "strict", fix_imports: bool = True) -> Any:
    """Reads an object from a binary file, admitting only the allow-list's globals
    (see SafeUnpickler for the arguments)."""
    return SafeUnpickler(file, allow=allow, default_allow=default_allow, persistent_load=persistent_load,
                         max_bytes=max_bytes, max_depth=max_depth, fix_imports=fix_imports,
                         encoding=encoding, errors=errors, buffers=buffers).load()
