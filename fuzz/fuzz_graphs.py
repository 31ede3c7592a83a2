"""Object graphs of every kind the writer handles, with shared and recursive parts, and a check that two graphs match."""
import collections
import math
import types

import fuzz_objects as fo

PickleBuffer = __import__("_korvex").PickleBuffer

STRS = ("", "a", "\xe9", "\u20ac", "\U0001f600", "\ud800", "a\nb\\c", "\x00\x1a\r", "x" * 255, "y" * 256,
        "'\"", "L", "\x7f\x80\xff")
BYTES = (b"", b"\x00", b"\xff" * 255, b"z" * 256, b"\n", b"abc")
FLOATS = (0.0, -0.0, 1.5, -2.25, 1e16, 1e-300, 5e-324, float("inf"), float("-inf"), float("nan"))
INTS = (0, 1, -1, 255, 256, 65535, 65536, -129, 2**31 - 1, -2**31, 2**31, -2**31 - 1, 2**63, -2**63,
        2**64, -2**64 - 1, 10**40)
SIZES = (0, 1, 2, 3, 4, 5, 999, 1000, 1001)
CLASSES = (fo.Plain, fo.Outer, fo.Outer.Inner, fo.Outer.Inner.Deep, fo.WithMeta, fo.Extension,
           fo.Extension2, fo.Extension4, int, float, list, dict, set, frozenset, object, complex, tuple,
           collections.OrderedDict, type(None), type(Ellipsis), type(NotImplemented), fo.Ñame)
FUNCTIONS = (fo.func, fo.boom, fo.Plain.method, fo.Outer.Inner.method, len, fo.NewArgsEx.__new__)
ATTRS = ("a", "b", "args", "state", "x" * 30, "\xe9")

# Payloads of this size go around the writer's buffer and split frames.
LARGE = 65536 + 17
# A buffer no protocol can write. It lives as long as the process: a
# PickleBuffer over a memoryview must never become cyclic garbage, since the
# interpreter's collector may clear the view first and then crash releasing it.
NONCONTIGUOUS = PickleBuffer(memoryview(b"noncontiguous")[::2])


class GraphGen:
    """Builds one graph from a source of choices. `hooks` adds the kinds that need a Pickler's hooks."""

    MAX_DEPTH = 8
    MAX_NODES = 400

    def __init__(self, ch, hooks=False, hostile=False):
        self.ch = ch
        self.hooks = hooks
        self.hostile = hostile
        self.pool = []        # finished objects, for sharing
        self.open = []        # mutable objects still being filled, for cycles
        self.nodes = 0
        self.min_protocol = 0
        self.cyclic = False
        self.unpicklable = False
        self.persistent = {}
        self.buffers = 0

    def done(self, obj):
        self.pool.append(obj)
        del self.pool[:-64]
        return obj

    # ---- leaves ----

    def integer(self):
        ch = self.ch
        if ch.chance(2):
            return ch.pick(INTS)
        return int.from_bytes(ch.raw(ch.pick((1, 2, 4, 8, 9, 16, 40))), "little", signed=True)

    def text(self):
        ch = self.ch
        if ch.chance(3):
            raw = ch.raw(ch.int(24))
            return raw.decode("utf-16-le", "surrogatepass") if len(raw) % 2 == 0 else raw.decode("latin-1")
        if ch.chance(64):
            return "q\u20ac" * (LARGE // 2)
        return ch.pick(STRS)

    def data(self):
        ch = self.ch
        if ch.chance(64):
            return b"\x01" * LARGE
        return ch.pick(BYTES) if ch.chance(2) else ch.raw(ch.int(300))

    def buffer(self):
        ch = self.ch
        base = self.data()
        form = ch.int(5)
        if form < 2:
            return PickleBuffer(base)
        if form < 4:
            return PickleBuffer(bytearray(base))
        return NONCONTIGUOUS

    def scalar(self):
        ch = self.ch
        form = ch.int(18)
        if form == 0:
            return None
        if form == 1:
            return ch.pick((True, False))
        if form in (2, 3):
            return self.integer()
        if form == 4:
            return ch.pick(FLOATS) if ch.chance(2) else float(self.integer()) / 7
        if form == 5:
            return complex(ch.pick(FLOATS), ch.pick(FLOATS))
        if form in (6, 7):
            return self.text()
        if form == 8:
            return self.data()
        if form == 9:
            return bytearray(self.data())
        if form == 10:
            return self.buffer()
        if form == 11:
            return ch.pick(CLASSES)
        if form == 12:
            return ch.pick(FUNCTIONS)
        if form == 13:
            return ch.pick((Ellipsis, NotImplemented, fo.BY_NAME))
        if form == 14:
            return range(ch.int(5), ch.int(50), 1 + ch.int(3))
        if form == 15:
            return slice(ch.int(3), None if ch.chance(2) else self.integer(), ch.pick((None, 2, "s")))
        if form == 16:
            return fo.IntSub(self.integer()) if ch.chance(2) else fo.StrSub(self.text())
        return fo.BytesSub(self.data())

    # ---- composite values ----

    def value(self, depth=0, cycles=True):
        ch = self.ch
        self.nodes += 1
        if depth >= self.MAX_DEPTH or self.nodes > self.MAX_NODES or ch.left() == 0:
            return self.scalar()
        form = ch.int(12)
        if form < 4:
            return self.scalar()
        if form == 4 and self.pool:
            return ch.pick(self.pool)
        if form == 5 and cycles and self.open:
            self.cyclic = True
            return ch.pick(self.open)
        if form < 9:
            return self.container(depth, cycles)
        return self.instance(depth, cycles)

    def key(self, depth):
        """A hashable value."""
        ch = self.ch
        form = ch.int(8)
        if form == 0:
            return tuple(self.key(depth + 1) for _ in range(ch.int(3))) if depth < 3 else None
        if form == 1:
            return frozenset(self.key(depth + 1) for _ in range(ch.int(3))) if depth < 3 else 0
        if form == 2:
            obj = fo.Plain.__new__(fo.Plain)
            if ch.chance(2):
                obj.a = self.value(depth + 1, cycles=True)
            return self.done(obj)
        if form == 3 and self.pool:
            candidates = [o for o in self.pool if _hashable(o)]
            if candidates:
                return ch.pick(candidates)
        v = self.scalar()
        return v if _hashable(v) else self.integer()

    def size(self):
        ch = self.ch
        return ch.pick(SIZES) if ch.chance(12) else ch.int(6)

    def container(self, depth, cycles):
        ch = self.ch
        form = ch.int(8)
        n = self.size()
        if form == 0:
            return self.done(tuple(self.value(depth + 1, cycles) for _ in range(min(n, 6))))
        if form in (1, 2):
            out = [] if form == 1 else fo.ListSub()
            self.open.append(out)
            out.extend(self.value(depth + 1, cycles) for _ in range(n))
            self.open.pop()
            if form == 2 and ch.chance(2):
                out.attr = self.value(depth + 1, cycles)
            return self.done(out)
        if form in (3, 4):
            if form == 4:
                out = fo.DictSub()
            else:
                out = ch.pick(({}, collections.OrderedDict()))
            self.open.append(out)
            for _ in range(n):
                out[self.key(depth + 1)] = self.value(depth + 1, cycles)
            self.open.pop()
            return self.done(out)
        if form == 5:
            out = set() if ch.chance(2) else fo.SetSub()
            for _ in range(n):
                set.add(out, self.key(depth + 1))
            return self.done(out)
        if form == 6:
            return self.done(frozenset(self.key(depth + 1) for _ in range(n)))
        return self.done(fo.TupleSub(self.value(depth + 1, cycles) for _ in range(min(n, 4))))

    def fill(self, obj, depth, cycles):
        for _ in range(self.ch.int(4)):
            setattr(obj, self.ch.pick(ATTRS), self.value(depth + 1, cycles))

    def instance(self, depth, cycles):
        ch = self.ch
        if self.hostile and ch.chance(3):
            return self.hostile_object(depth, cycles)
        form = ch.int(19 if self.hooks else 16)
        if form == 0:
            obj = fo.Plain.__new__(fo.Plain)
        elif form == 1:
            obj = fo.Slotted()
            if ch.chance(2):
                obj.a = self.value(depth + 1, cycles)
        elif form == 2:
            obj = fo.SlottedDict()
            obj.a = self.value(depth + 1, cycles)
        elif form == 3:
            obj = fo.WithSetstate.__new__(fo.WithSetstate)
            obj.state = ("s", self.value(depth + 1, cycles))
            return self.done(obj)
        elif form == 4:
            obj = fo.NewArgs(*(self.value(depth + 1, cycles=False) for _ in range(ch.int(3))))
        elif form == 5:
            obj = fo.NewArgsEx(*(self.value(depth + 1, cycles=False) for _ in range(ch.int(3))),
                               **{k: self.value(depth + 1, cycles=False) for k in ATTRS[:ch.int(3)]})
        elif form == 6:
            f = ch.int(6)
            obj = fo.rebuild_reduced(f)
            self.open.append(obj)
            if f in (1, 4, 5):
                obj.state = self.value(depth + 1, cycles)
            if f in (2, 4, 5):
                obj.items = [self.value(depth + 1, cycles) for _ in range(self.size())]
            if f in (3, 4, 5):
                obj.pairs = {self.key(depth + 1): self.value(depth + 1, cycles) for _ in range(ch.int(4))}
            self.open.pop()
            return self.done(obj)
        elif form == 7:
            return self.done(fo.ReduceEx(self.value(depth + 1, cycles=False)))
        elif form == 8:
            return self.done(fo.ViaCopyreg(self.value(depth + 1, cycles=False)))
        elif form == 9:
            obj = fo.Outer.Inner()
        elif form == 10:
            obj = fo.IntSub(self.integer())
        elif form == 11:
            return self.done(getattr(self.instance(depth + 1, cycles) if ch.chance(2) else fo.Plain(), "method",
                                     None) or fo.Plain().method)
        elif form == 12:
            obj = fo.WithMeta()
        elif form == 13:
            obj = fo.OverSlots()
        elif form == 14:
            obj = fo.OwnGetattr()
        elif form == 15:
            # A __dict__ that is not exactly a dict, or that names a hook the
            # default reduction looks up on the class only.
            obj = fo.Plain()
            if ch.chance(2):
                obj.__dict__ = fo.DictSub()
            else:
                obj.__getnewargs__ = self.integer()
        elif form == 16:
            return self.done(fo.ViaTable(self.value(depth + 1, cycles=False)))
        elif form == 17:
            return self.done(fo.ViaOverride(self.value(depth + 1, cycles=False)))
        else:
            key = ch.int(8)
            obj = self.persistent.setdefault(("p", key), fo.Persistent(key))
            return obj
        if hasattr(obj, "__dict__"):
            self.open.append(obj)
            self.fill(obj, depth, cycles)
            self.open.pop()
        return self.done(obj)

    def hostile_object(self, depth, cycles):
        ch = self.ch
        form = ch.int(5)
        if form == 4:
            return ch.pick(fo.MISNAMED)
        if form == 0:
            obj = fo.Hostile(ch.int(256))
            if ch.chance(2):
                obj.state = self.value(depth + 1, cycles)
        elif form == 1:
            obj = fo.HostileList()
            self.open.append(obj)
            obj.extend(self.value(depth + 1, cycles) for _ in range(self.size()))
            self.open.pop()
        elif form == 2:
            obj = fo.HostileDict()
            for _ in range(ch.int(4)):
                dict.__setitem__(obj, self.key(depth + 1), self.value(depth + 1, cycles))
        else:
            obj = {fo.HostileKey(ch.int(256)): self.value(depth + 1, cycles) for _ in range(1 + ch.int(3))}
        return self.done(obj)

    def graph(self):
        x = self.value(0)
        self.min_protocol, self.unpicklable = requirements(x, self.hooks)
        return x


def members(x, limit):
    """Up to `limit` distinct objects of the graph x, x first."""
    seen, out, todo = set(), [], [x]
    while todo and len(out) < limit:
        obj = todo.pop()
        if id(obj) in seen:
            continue
        seen.add(id(obj))
        out.append(obj)
        if isinstance(obj, (list, tuple)):
            todo.extend(obj[:limit])
        elif type(obj) is dict:
            todo.extend(list(obj.values())[:limit])
    return out


def requirements(x, own_table=False):
    """The lowest protocol that can write x, and whether no protocol can. With a Pickler's own
    dispatch_table, copyreg's table (which knows complex) is not consulted."""
    seen = set()
    todo = [x]
    low, never = 0, False
    while todo:
        obj = todo.pop()
        if id(obj) in seen:
            continue
        seen.add(id(obj))
        t = type(obj)
        if t is PickleBuffer:
            low = 5
            try:
                obj.raw().release()
            except BufferError:
                never = True  # not contiguous
            continue
        if t is fo.SlottedDict or (t is complex and own_table):
            low = max(low, 2)  # no reduce value below protocol 2
        if obj is fo.Ñame or t is fo.Ñame:
            low = max(low, 3)  # a non-ASCII name
        if isinstance(obj, (list, tuple, set, frozenset)):
            todo.extend(obj)
        elif isinstance(obj, dict):
            todo.extend(obj.keys())
            todo.extend(obj.values())
        elif t is types.MethodType:
            todo.append(obj.__self__)
        if hasattr(obj, "__dict__") and not isinstance(obj, (type, types.FunctionType)):
            todo.extend(fo.state_of(obj).values())
        elif hasattr(t, "__slots__"):
            todo.extend(fo.state_of(obj).values())
    return low, never


def tree_size(x, limit):
    """How many parts x has with every shared part counted each time it is reached (what fast mode
    writes), or None past limit (and for a cycle, and for a reduce value with a state setter,
    which names its object again: fast mode writes it again, down to the recursion limit)."""
    todo = [x]
    n = 0
    while todo:
        obj = todo.pop()
        n += 1
        if n > limit or (type(obj) is fo.Reduced and obj.form % 6 == 4):
            return None
        if isinstance(obj, (list, tuple, set, frozenset)):
            todo.extend(obj)
        elif isinstance(obj, dict):
            todo.extend(obj.keys())
            todo.extend(obj.values())
        elif isinstance(obj, types.MethodType):
            todo.append(obj.__self__)
        elif hasattr(obj, "__dict__") and not isinstance(obj, (type, types.FunctionType)):
            todo.extend(fo.state_of(obj).values())
        elif hasattr(type(obj), "__slots__"):
            todo.extend(fo.state_of(obj).values())
    return n


def _hashable(obj):
    """Hashable now and after a round trip (a writable PickleBuffer comes back as a bytearray)."""
    try:
        hash(obj)
    except TypeError:
        return False
    todo = [obj]
    while todo:
        o = todo.pop()
        if type(o) is PickleBuffer:
            return False
        if isinstance(o, (tuple, frozenset)):
            todo.extend(o)
    return True


# ---- comparing two graphs ----

_SCALARS = (type(None), bool, int, float, complex, str, bytes, type(Ellipsis), type(NotImplemented))
_MUTABLE = (list, dict, set, bytearray)
_BY_IDENTITY = (type, types.FunctionType, types.BuiltinFunctionType, fo.ByName, fo.Persistent)


class Mismatch(AssertionError):
    pass


def _float_same(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


def _shallow_key(x):
    t = type(x)
    if t in (int, str, bytes, bool, type(None)):
        return (t.__name__, x)
    if t in (float, complex):
        return (t.__name__, repr(x))  # NaN is not equal to itself; its repr is
    if t is tuple and all(type(i) in _SCALARS for i in x):
        return ("tuple", repr(x))
    return (t.__qualname__, None)


def _buffer_bytes(x):
    with memoryview(x) as m:
        return m.tobytes()


def same(a, b, identity=True):
    """Raises Mismatch unless b is a faithful copy of a (shared parts shared, types exact)."""
    seen = {}      # id(a part) -> its copy
    back = {}      # id(a mutable copy) -> the original
    keep = []      # temporaries, so that their ids stay unique
    todo = [(a, b, "root")]
    while todo:
        x, y, path = todo.pop()
        tx = type(x)
        if tx in (type(None), bool, int, float):
            if type(y) is not tx or (tx is float and not _float_same(x, y)) or (tx is not float and x != y):
                raise Mismatch("%s: %r != %r" % (path, x, y))
            continue
        if identity:
            prev = seen.get(id(x))
            if prev is not None:
                if prev[0] is not y:
                    raise Mismatch("%s: sharing lost for %s" % (path, tx.__name__))
                continue
            seen[id(x)] = (y, x)
            if isinstance(x, _MUTABLE) or (hasattr(x, "__dict__") and not isinstance(x, _BY_IDENTITY)):
                other = back.get(id(y))
                if other is not None and other is not x:
                    raise Mismatch("%s: two objects became one %s" % (path, tx.__name__))
                back[id(y)] = x
                keep.append(y)
        if tx is PickleBuffer:
            if _buffer_bytes(x) != _buffer_bytes(y):
                raise Mismatch("%s: buffer contents differ" % path)
            continue
        if isinstance(x, _BY_IDENTITY) or x is Ellipsis or x is NotImplemented:
            if x is not y:
                raise Mismatch("%s: %r is not %r" % (path, x, y))
            continue
        if type(y) is not tx:
            raise Mismatch("%s: type %s became %s" % (path, tx.__qualname__, type(y).__qualname__))
        if tx is types.MethodType:
            if x.__func__ is not y.__func__:
                raise Mismatch("%s: method differs" % path)
            todo.append((x.__self__, y.__self__, path + ".__self__"))
            continue
        if tx is complex:
            if not (_float_same(x.real, y.real) and _float_same(x.imag, y.imag)):
                raise Mismatch("%s: %r != %r" % (path, x, y))
            continue
        if isinstance(x, (str, bytes, bytearray, range)) and not hasattr(x, "__dict__"):
            if x != y:
                raise Mismatch("%s: %r != %r" % (path, x[:40], y[:40]))
            continue
        if tx is slice:
            todo.extend([(x.start, y.start, path + ".start"), (x.stop, y.stop, path + ".stop"),
                         (x.step, y.step, path + ".step")])
            continue
        if isinstance(x, (str, bytes, int)):
            if x != y:
                raise Mismatch("%s: value differs" % path)
        elif isinstance(x, (tuple, list)):
            if len(x) != len(y):
                raise Mismatch("%s: length %d != %d" % (path, len(x), len(y)))
            todo.extend((i, j, "%s[%d]" % (path, k)) for k, (i, j) in enumerate(zip(x, y)))
        elif isinstance(x, dict):
            if len(x) != len(y):
                raise Mismatch("%s: %d items != %d" % (path, len(x), len(y)))
            for k, ((kx, vx), (ky, vy)) in enumerate(zip(list(x.items()), list(y.items()))):
                todo.append((kx, ky, "%s key %d" % (path, k)))
                todo.append((vx, vy, "%s value %d" % (path, k)))
        elif isinstance(x, (set, frozenset)):
            if len(x) != len(y):
                raise Mismatch("%s: %d members != %d" % (path, len(x), len(y)))
            groups = {}
            for side, members in ((0, x), (1, y)):
                for m in members:
                    groups.setdefault(_shallow_key(m), ([], []))[side].append(m)
            for key, (mx, my) in groups.items():
                if len(mx) != len(my):
                    raise Mismatch("%s: members %r differ" % (path, key))
                if len(mx) == 1:
                    todo.append((mx[0], my[0], "%s member %r" % (path, key)))
        if hasattr(x, "__dict__") or hasattr(type(x), "__slots__"):
            sx, sy = fo.state_of(x), fo.state_of(y)
            keep.extend((sx, sy))
            if sorted(sx) != sorted(sy):
                raise Mismatch("%s: attributes %s != %s" % (path, sorted(sx), sorted(sy)))
            todo.extend((sx[k], sy[k], "%s.%s" % (path, k)) for k in sx)
