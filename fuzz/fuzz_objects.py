"""Classes and functions that fuzzed streams and generated object graphs may name: benign, bounded, and hostile on request."""
import copyreg

# The Pickler or Unpickler a hostile hook works against; set by the targets.
CURRENT = {"pickler": None, "unpickler": None, "actions": None}


def state_of(obj):
    """What two instances must share to be equal after a round trip."""
    state = {}
    d = getattr(obj, "__dict__", None)
    if d is not None:
        state.update(d)
    for cls in type(obj).__mro__:
        for name in cls.__dict__.get("__slots__", ()):
            if name not in ("__dict__", "__weakref__") and hasattr(obj, name):
                state["slot:" + name] = getattr(obj, name)
    return state


class Plain:
    """An ordinary instance: state in __dict__, rebuilt without __init__."""

    def __init__(self, *args, **kwargs):
        self.args = args
        if kwargs:
            self.kwargs = kwargs

    def method(self):
        return None


class Outer:
    class Inner:
        class Deep:
            pass

        def method(self):
            return None


class WithInitArgs:
    def __init__(self, *args):
        self.args = args

    def __getinitargs__(self):
        return self.args


class WithSetstate:
    def __setstate__(self, state):
        self.state = state

    def __getstate__(self):
        return getattr(self, "state", None)


class Slotted:
    __slots__ = ("a", "b")

    def __getstate__(self):
        return (None, {n: getattr(self, n) for n in self.__slots__ if hasattr(self, n)})


class SlottedDict:
    """Slots and a __dict__: written with a (dict state, slot state) pair."""
    __slots__ = ("a", "__dict__")


class NoSlots:
    __slots__ = ()


class OverSlots(NoSlots):
    """A __dict__ on a base that declares (empty) __slots__: reduced by the interpreter."""


class OwnGetattr:
    """Attribute access of its own: reduced by the interpreter."""

    def __getattribute__(self, name):
        return object.__getattribute__(self, name)


class Ñame:
    """A name that protocols 0 to 2 cannot write."""


class ListSub(list):
    pass


class DictSub(dict):
    pass


class SetSub(set):
    def add(self, item):  # never called by ADDITEMS
        raise AssertionError("set subclass add called")


class IntSub(int):
    pass


class StrSub(str):
    pass


class TupleSub(tuple):
    pass


class BytesSub(bytes):
    # A stream can call this with any int, and bytes(n) is n bytes: a size
    # the stream asks for outright, not one the reader makes up.
    def __new__(cls, *args, **kwargs):
        if args and isinstance(args[0], int) and args[0] > 1 << 20:
            raise ValueError("BytesSub of that size is not allowed")
        return super().__new__(cls, *args, **kwargs)


class AppendOnly:
    """A list-like target without extend."""

    def __init__(self):
        self.items = []

    def append(self, item):
        self.items.append(item)


class AddOnly:
    def __init__(self):
        self.items = []

    def add(self, item):
        self.items.append(item)


class Bare:
    """No extend, append or add; no __dict__ for BUILD."""
    __slots__ = ()


class Meta(type):
    pass


class WithMeta(metaclass=Meta):
    pass


class NewArgs:
    """Rebuilt through NEWOBJ with arguments for __new__."""

    def __new__(cls, *args):
        self = super().__new__(cls)
        self.new_args = args
        return self

    def __getnewargs__(self):
        return self.new_args


class NewArgsEx:
    """Rebuilt through NEWOBJ_EX (or functools.partial below protocol 4)."""

    def __new__(cls, *args, **kwargs):
        self = super().__new__(cls)
        self.new_args = args
        self.new_kwargs = kwargs
        return self

    def __getnewargs_ex__(self):
        return self.new_args, self.new_kwargs


class Reduced:
    """Its own __reduce__ in the form chosen by `form`, with list, dict items and a state setter."""

    def __init__(self, form=0, items=(), pairs=(), state=None):
        self.form = form
        self.items = list(items)
        self.pairs = dict(pairs)
        self.state = state

    def __reduce__(self):
        form = self.form % 6
        if form == 0:
            return (rebuild_reduced, (self.form,))
        if form == 1:
            return (rebuild_reduced, (self.form,), {"state": self.state, "items": [], "pairs": {}})
        if form == 2:
            return (rebuild_reduced, (self.form,), None, iter(self.items), None)
        if form == 3:
            return (rebuild_reduced, (self.form,), None, None, iter(self.pairs.items()))
        if form == 4:
            return (rebuild_reduced, (self.form,), self.state, iter(self.items), iter(self.pairs.items()),
                    set_reduced_state)
        return (copyreg.__newobj__, (Reduced,), {"form": self.form, "items": self.items,
                                                  "pairs": self.pairs, "state": self.state})

    def append(self, item):
        self.items.append(item)

    def extend(self, items):
        self.items.extend(items)

    def __setitem__(self, key, value):
        self.pairs[key] = value


def rebuild_reduced(form):
    r = Reduced.__new__(Reduced)
    r.form = form
    r.items = []
    r.pairs = {}
    r.state = None
    return r


def set_reduced_state(obj, state):
    obj.state = state


class ByName:
    """Written by name: __reduce__ returns the attribute name of a module-level instance."""

    def __reduce__(self):
        return "BY_NAME"


BY_NAME = ByName()


class ReduceEx:
    """__reduce_ex__ that answers by protocol."""

    def __init__(self, value=None):
        self.value = value

    def __reduce_ex__(self, protocol):
        return (make_reduce_ex, (self.value, protocol))


def make_reduce_ex(value, protocol=None):
    r = ReduceEx.__new__(ReduceEx)
    r.value = value
    return r


class ViaCopyreg:
    """Reduced through copyreg.dispatch_table."""

    def __init__(self, value=None):
        self.value = value


def reduce_via_copyreg(obj):
    return (ViaCopyreg, (obj.value,))


copyreg.pickle(ViaCopyreg, reduce_via_copyreg)


class ViaTable:
    """Reduced through a Pickler's own dispatch_table."""

    def __init__(self, value=None):
        self.value = value


def reduce_via_table(obj):
    return (ViaTable, (obj.value,))


class ViaOverride:
    """Reduced through a Pickler's reducer_override."""

    def __init__(self, value=None):
        self.value = value


def reduce_via_override(obj):
    return (ViaOverride, (obj.value,))


class Persistent:
    """Written as a persistent id and looked up again by the reader's table."""

    def __init__(self, key):
        self.key = key


class Extension:
    """Written as an extension code (codes registered below)."""


class Extension2:
    pass


class Extension4:
    pass


copyreg.add_extension(__name__, "Extension", 0xF1)
copyreg.add_extension(__name__, "Extension2", 0xF123)
copyreg.add_extension(__name__, "Extension4", 0xF12345)
# Codes whose inverted entry is malformed, or names nothing loadable.
copyreg._inverted_registry[0x7FFFFFF0] = ("only one",)
copyreg._inverted_registry[0x7FFFFFF1] = (__name__, 7)
copyreg._inverted_registry[0x7FFFFFF2] = (__name__, "Missing")


def func(*args, **kwargs):
    return ("func", args, tuple(sorted(kwargs.items())))


def boom(*args, **kwargs):
    raise ValueError("boom")


def ret_none(*args, **kwargs):
    return None


TupleIterType = type(iter(()))  # a type without tp_new


# ---- hostile hooks: actions taken against the current Pickler or Unpickler ----

# Bounds the work hostile hooks do for one input.
MAX_ACTIONS = 64


def act(code):
    """Runs the next scripted hostile action (shifted by `code`); refusals are expected."""
    actions = CURRENT["actions"]
    script = CURRENT.get("script")
    if not actions or not script:
        return
    n = CURRENT.get("count", 0)
    if n >= MAX_ACTIONS:
        return
    CURRENT["count"] = n + 1
    shift = code if isinstance(code, int) else 0
    action = actions[(script[n % len(script)] + shift) % len(actions)]
    try:
        action()
    except (RuntimeError, TypeError, ValueError, AttributeError, KeyError, IndexError, MemoryError,
            BufferError, RecursionError, EOFError):
        pass
    except Exception as e:
        # The module's own errors (PicklingError, UnpicklingError) are expected too.
        if type(e).__module__ != "_korvex":
            raise


class Hostile:
    """Runs a hostile action whenever the reader or writer calls into it."""

    def __init__(self, code=0, *rest):
        self.code = code if isinstance(code, int) else 0
        act(self.code)

    def _code(self):
        code = self.__dict__.get("code", 0)
        return code if isinstance(code, int) else 0

    def __setstate__(self, state):
        act(self._code() + (state if isinstance(state, int) else 1))
        self.state = state

    def __reduce__(self):
        act(self._code() + 2)
        return (Hostile, (self._code(),), self.__dict__.get("state"))

    def __del__(self):
        act(self._code() + 3)


class HostileList(list):
    def extend(self, items):
        items = list(items)
        act(len(items))
        super().extend(items)

    def append(self, item):
        act(4)
        super().append(item)

    def __reduce_ex__(self, protocol):
        act(protocol + 5)
        return list.__reduce_ex__(self, protocol)


class HostileDict(dict):
    def __setitem__(self, key, value):
        act(hash(key) & 0xFF)
        super().__setitem__(key, value)


class HostileKey:
    """A dict or set member whose __eq__ and __hash__ act."""

    def __init__(self, code=0):
        self.code = code

    def _code(self):
        code = self.__dict__.get("code", 0)
        return code if isinstance(code, int) else 0

    def __hash__(self):
        act(self._code() + 6)
        return self._code()

    def __eq__(self, other):
        act(self._code() + 7)
        return self is other


def hostile_setter(obj, state):
    act(state if isinstance(state, int) else 8)


def hostile_func(*args):
    act(len(args) + 9)
    return args


# ---- objects the writer cannot name correctly ----

def _local_factory():
    def inner():
        return None
    return inner


LOCAL = _local_factory()               # a "<locals>" name


def orphan():
    return None


orphan.__module__ = None               # found again by searching the modules


def lost():
    return None


lost.__module__ = None
lost.__qualname__ = "lost_nowhere"     # found in no module


def in_missing_module():
    return None


in_missing_module.__module__ = "fuzz_no_such_module"


def impostor():
    return None


impostor.__qualname__ = "func"         # names another object


class BadExt:
    pass


class BadExt2:
    pass


class RevBad:
    pass


class RevBad2:
    pass


copyreg._extension_registry[(__name__, "BadExt")] = "not an int"
copyreg._extension_registry[(__name__, "BadExt2")] = 0
import _compat_korvex  # noqa: E402  (the name tables the writer maps through)

_compat_korvex.REVERSE_NAME_MAPPING[(__name__, "RevBad")] = 5
_compat_korvex.REVERSE_NAME_MAPPING[(__name__, "RevBad2")] = ("fuzz_objects", 5)

MISNAMED = (LOCAL, orphan, lost, in_missing_module, impostor, BadExt, BadExt2, RevBad, RevBad2)


# ---- reduce values: refused at each of the writer's checks, or in rarer forms ----

class Unrelated:
    pass


def failing_items(items, exc=ValueError):
    """An iterator that yields `items` and then raises."""
    yield from items
    raise exc("items ran out badly")


def many_items(n):
    # Plain ints: an item that is reduced again would make the next such list, and so on.
    return iter(range(n))


def many_pairs(n):
    return iter([(i, "v") for i in range(n)])


# Each is called with the object being written and returns its reduce value.
ODD_REDUCE = (
    lambda obj: (func,),
    lambda obj: (func, (), None, None, None, None, None),
    lambda obj: (42, ()),
    lambda obj: (func, [1]),
    lambda obj: (func, (), None, [1]),
    lambda obj: (func, (), None, None, {1: 2}),
    lambda obj: (func, (), None, None, iter([1])),
    lambda obj: (func, (), None, None, iter([(1, 2, 3)])),
    lambda obj: (func, (), None, None, None, 5),
    lambda obj: (func, (), {"s": 1}, None, None, hostile_setter),
    lambda obj: (func, (), None, failing_items([1, 2])),
    lambda obj: (func, (), None, None, failing_items([(1, 2)], TypeError)),
    lambda obj: (func, (), None, many_items(1000 + obj.__class__.__name__.__len__())),
    lambda obj: (func, (), None, None, many_pairs(2001)),
    lambda obj: (func, (), None, iter([])),
    lambda obj: (func, (), None, None, iter([])),
    lambda obj: (copyreg.__newobj__, ()),
    lambda obj: (copyreg.__newobj__, (5,)),
    lambda obj: (copyreg.__newobj__, (Unrelated,)),
    lambda obj: (copyreg.__newobj__, (type(obj), 1, "two")),
    lambda obj: (copyreg.__newobj_ex__, (type(obj), ())),
    lambda obj: (copyreg.__newobj_ex__, (5, (), {})),
    lambda obj: (copyreg.__newobj_ex__, (type(obj), [], {})),
    lambda obj: (copyreg.__newobj_ex__, (type(obj), (), [])),
    lambda obj: (copyreg.__newobj_ex__, (type(obj), (1,), {"k": 2})),
    lambda obj: (copyreg.__newobj_ex__, (type(obj), (), {})),
    lambda obj: "fuzz_no_such_global",
    lambda obj: "",
    lambda obj: (),
    lambda obj: [func, ()],
)

# Persistent ids of every kind: text protocol 0 takes only ASCII text without newlines.
ODD_PIDS = ("ascii", "\xe9", "a\nb", "", 42, b"raw", ("t", 1), [1], func, lambda: None, Unrelated())
