"""Follows a stream through a model of the reader's stack machine, building and calling nothing."""
from __future__ import annotations

import codecs
import copyreg
import itertools
from typing import Any, Callable, Dict, FrozenSet, List, Optional, Tuple

from korvex._allow import CALL_LEVELS, DEFAULT_ALLOW, Pair, admitted_target, resolved_pair
from korvex._stream import CODES, Long, StreamError


class Node:
    """A container or object the stream builds: its nesting and, when the graph is kept, what it holds.

    Its depth is `level` (1 for a container, 0 or more for the result of a call, by the
    callable) plus `base`, the deepest of the values it holds.
    """

    __slots__ = ("level", "base", "kids", "cls", "known")

    def __init__(self, level: int, base: int, known: bool, cls: Optional["GlobalRecord"] = None) -> None:
        self.level = level
        self.base = base
        self.known = known      # built by a container opcode, so certainly no str
        self.cls = cls          # the global it was made from, when it was made by a call of one
        self.kids: Optional[List["Node"]] = None


class GlobalRecord:
    """One global a stream names, with where it is named and how loading would use it."""

    __slots__ = ("module", "name", "target", "admitted", "named", "count", "uses", "label")

    def __init__(self, module: Optional[str], name: Optional[str], target: Optional[Pair],
                 admitted: bool, label: Optional[str]) -> None:
        self.module = module
        self.name = name
        self.target = target        # the pair the reader would look up, after the Python 2 mapping
        self.admitted = admitted
        self.label = label          # why the name is unknown, when it is
        self.named: List[Tuple[int, str]] = []   # the first few (offset, opcode) that name it
        self.count = 0
        self.uses: Dict[str, List[int]] = {}     # opcode -> [count, first offset]

    def use(self, what: str, offset: int) -> None:
        entry = self.uses.get(what)
        if entry is None:
            self.uses[what] = [1, offset]
        else:
            entry[0] += 1

    @property
    def calls(self) -> bool:
        return bool(self.uses)


class _Text(str):
    """A str too long to keep: only that it is one is known."""


LONG_TEXT = _Text("")
SHOWN_NAMINGS = 5


class _Forgotten:
    """A memo entry that a bounded memo no longer holds: it could be anything, a str included."""


FORGOTTEN = _Forgotten()

# Without the graph the memo keeps at most this many entries beyond plain scalars, and remembers
# which indices were stored with one bit each below BITMAP_LIMIT, so that its memory stays
# bounded whatever the stream.
MEMO_KEEP = 1 << 16
BITMAP_LIMIT = 1 << 27
SPARSE_KEEP = 1 << 16

# Opcodes that push a plain value: the walk pushes it without calling a handler.
SCALARS = frozenset(CODES[n] for n in (
    "BININT", "BININT1", "BININT2", "LONG1", "LONG4", "BINFLOAT", "NONE", "NEWTRUE", "NEWFALSE",
    "BINBYTES", "SHORT_BINBYTES", "BINBYTES8", "BYTEARRAY8"))

# Opcodes by name, for the handler table.
_C = CODES


_SPACE = b" \t\n\r\f\v"


def _int_line(line: bytes) -> Tuple[Optional[int], bool]:
    """The value the reader's INT parsing gives a line (None when it refuses it), and whether
    it is a boolean: strtol in base 0 over the line as a C string, then the full parse."""
    cs = (line + b"\n").split(b"\0", 1)[0]
    n = len(cs)
    i = 0
    while i < n and cs[i] in _SPACE:
        i += 1
    negative = i < n and cs[i] == 0x2D
    if i < n and cs[i] in b"+-":
        i += 1
    if cs[i:i + 2] in (b"0x", b"0X") and i + 2 < n and cs[i + 2:i + 3] in b"0123456789abcdefABCDEF":
        i += 2
        digits = b"0123456789abcdefABCDEF"
        base = 16
    elif cs[i:i + 1] == b"0":
        digits, base = b"01234567", 8
    else:
        digits, base = b"0123456789", 10
    j = i
    while j < n and cs[j:j + 1] in digits:
        j += 1
    value = 0 if j == i else int(cs[i:j], base) * (-1 if negative else 1)
    stop = cs[j] if j > i and j < n else (cs[0] if j == i and n else 0)
    if -(1 << 63) <= value < (1 << 63) and stop in (0x0A, 0):
        return value, len(line) == 2 and value in (0, 1)
    try:
        return int(cs.decode("latin-1"), 0), False
    except ValueError:
        return None, False


class Machine:
    """The reader's stack, marks and memo, holding models of values instead of values.

    With graph=True every container keeps the containers it holds, so that the deepest
    nesting can be worked out exactly once the stream is read (deepest()).
    """

    def __init__(self, *, graph: bool = False, fix_imports: bool = True,
                 allow: FrozenSet[Pair] = DEFAULT_ALLOW, check_values: bool = True) -> None:
        self.graph = graph
        # Whether text arguments that the reader would refuse (an INT that is no number, text
        # that does not decode) count as faults; the structure of the stream always does.
        self.check_values = check_values
        self.fix_imports = fix_imports
        self.allow = allow
        self.nodes: List[Node] = []
        self.records: Dict[Tuple[Any, ...], GlobalRecord] = {}
        self.memo: Dict[int, Any] = {}
        self.stack: List[Any] = []
        self.marks: List[int] = []
        self.protocol = 0
        self.frame: Optional[Tuple[int, int]] = None     # (offset, end) of the last FRAME
        self.persistent: List[int] = []     # offsets of the first persistent ids
        self.persistent_count = 0
        self.deepest_seen = 0
        self.deepest_marks = 0
        self.memo_index = -1            # the index the last store or fetch used
        self.last_int: Any = None       # the value of the last INT
        self.last_record: Optional[GlobalRecord] = None   # the global of the last INST
        self.memo_count = 0
        self.filled = bytearray()       # without the graph: bit i set when index i was stored
        self.sparse: set = set()        # stored indices at or above BITMAP_LIMIT
        self.inexact = False            # a bounded memo forgot something
        self.handlers: List[Optional[Callable[[int, Any], Any]]] = [None] * 256
        for name, code in _C.items():
            if code not in SCALARS:
                self.handlers[code] = getattr(self, "_op_" + name.lower())

    # -- streams -----------------------------------------------------------------------------

    def begin(self, keep_memo: bool = False) -> None:
        self.stack = []
        self.marks = []
        self.protocol = 0
        self.frame = None
        if not keep_memo:
            self.memo = {}
            self.memo_count = 0
            self.filled = bytearray()
            self.sparse = set()
            self.inexact = False

    def step(self, offset: int, code: int, arg: Any) -> bool:
        """Follows one opcode; True at STOP."""
        handler = self.handlers[code]
        if handler is None:
            self.stack.append(None)
            return False
        return handler(offset, arg) is True

    def deepest(self) -> int:
        """The deepest nesting of the containers built (exact when the graph is kept)."""
        if not self.graph:
            return self.deepest_seen
        # Post-order walk without recursion; a kid still open closes a cycle and adds nothing.
        depth: Dict[int, int] = {}
        best = 0
        for root in self.nodes:
            if id(root) in depth:
                continue
            depth[id(root)] = -1
            path = [(root, iter(root.kids or ()), [0])]
            while path:
                node, kids, below = path[-1]
                for kid in kids:
                    d = depth.get(id(kid))
                    if d is None:
                        depth[id(kid)] = -1
                        path.append((kid, iter(kid.kids or ()), [0]))
                        break
                    if d > below[0]:
                        below[0] = d
                else:
                    path.pop()
                    d = node.level + below[0]
                    depth[id(node)] = d
                    if d > best:
                        best = d
                    if path and d > path[-1][2][0]:
                        path[-1][2][0] = d
        return best

    # -- helpers -----------------------------------------------------------------------------

    def _underflow(self, offset: int) -> StreamError:
        return StreamError(offset, "unexpected MARK found" if self.marks else "unpickling stack underflow")

    def _marker(self, offset: int) -> int:
        if not self.marks:
            raise StreamError(offset, "could not find MARK")
        return self.marks.pop()

    def _floor(self) -> int:
        return self.marks[-1] if self.marks else 0

    def _pop(self, offset: int) -> Any:
        if len(self.stack) <= self._floor():
            raise self._underflow(offset)
        return self.stack.pop()

    def _top(self, offset: int) -> Any:
        if len(self.stack) <= self._floor():
            raise self._underflow(offset)
        return self.stack[-1]

    def _node(self, level: int, items: Any, known: bool, cls: Optional[GlobalRecord] = None) -> Node:
        base = 0
        node = Node(level, 0, known, cls)
        if self.graph:
            kids = [v for v in items if type(v) is Node]
            node.kids = kids
            self.nodes.append(node)
            for v in kids:
                if v.level + v.base > base:
                    base = v.level + v.base
        else:
            for v in items:
                if type(v) is Node and v.level + v.base > base:
                    base = v.level + v.base
        node.base = base
        if level + base > self.deepest_seen:
            self.deepest_seen = level + base
        return node

    def _held(self, value: Any) -> List[Any]:
        """The values a call receives when it is given `value` as its argument tuple or dict."""
        if type(value) is not Node:
            return []
        if value.kids is not None:
            return value.kids
        # Without the graph, a stand-in as deep as the deepest item.
        if value.base:
            return [Node(max(0, value.base), 0, True)]
        return []

    def _add(self, offset: int, what: str, target: Any, items: List[Any]) -> None:
        if type(target) is GlobalRecord:
            target.use(what + " on the global itself", offset)
            return
        if type(target) is not Node:
            return
        if target.cls is not None:
            target.cls.use(what, offset)
        base = target.base
        for v in items:
            if type(v) is Node:
                if v.level + v.base > base:
                    base = v.level + v.base
                if target.kids is not None:
                    target.kids.append(v)
        target.base = base
        if target.level < 1:
            target.level = 1
        if target.level + base > self.deepest_seen:
            self.deepest_seen = target.level + base

    def _call(self, offset: int, what: str, callee: Any, items: List[Any]) -> None:
        level = 1
        cls = None
        if type(callee) is GlobalRecord:
            callee.use(what, offset)
            cls = callee
            if callee.target is not None:
                level = CALL_LEVELS.get(callee.target, 1)
        self.stack.append(self._node(level, items, False, cls))

    def record(self, offset: int, opname: str, module: Optional[str], name: Optional[str],
               label: Optional[str] = None) -> GlobalRecord:
        """The record of a global named at offset, created at its first naming."""
        target = None if module is None or name is None else resolved_pair(
            module, name, self.protocol, self.fix_imports)
        key = (module, name, target, label)
        rec = self.records.get(key)
        if rec is None:
            allowed = module is not None and name is not None and admitted_target(
                module, name, self.fix_imports, self.allow) is not None
            rec = GlobalRecord(module, name, target, allowed, label)
            self.records[key] = rec
        rec.count += 1
        if len(rec.named) < SHOWN_NAMINGS:
            rec.named.append((offset, opname))
        return rec

    # -- stack and marks -----------------------------------------------------------------------

    def _op_mark(self, offset: int, arg: Any) -> None:
        self.marks.append(len(self.stack))
        if len(self.marks) > self.deepest_marks:
            self.deepest_marks = len(self.marks)

    def _op_stop(self, offset: int, arg: Any) -> bool:
        self._pop(offset)
        return True

    def _op_pop(self, offset: int, arg: Any) -> None:
        if self.marks and self.marks[-1] == len(self.stack):
            self.marks.pop()
        else:
            self._pop(offset)

    def _op_pop_mark(self, offset: int, arg: Any) -> None:
        del self.stack[self._marker(offset):]

    def _op_dup(self, offset: int, arg: Any) -> None:
        self.stack.append(self._top(offset))

    # -- scalars and strings ---------------------------------------------------------------------

    def _op_proto(self, offset: int, arg: int) -> None:
        self.protocol = arg

    def _op_frame(self, offset: int, arg: int) -> None:
        self.frame = (offset, offset + 9 + arg)

    def _op_int(self, offset: int, arg: Any) -> None:
        value = None
        if type(arg) is bytes and self.check_values:
            value, boolean = _int_line(arg) if arg else (None, False)
            if value is None:
                raise StreamError(offset, "could not convert string to int" if arg else "pickle data was truncated")
            if boolean:
                value = bool(value)
        self.last_int = value
        self.stack.append(None)

    def _op_long(self, offset: int, arg: Any) -> None:
        if type(arg) is bytes and self.check_values:
            text = (arg[:-1] if arg.endswith(b"L") else arg).split(b"\0", 1)[0]
            try:
                int(text.decode("latin-1"), 0)
            except ValueError as exc:
                raise StreamError(offset, str(exc) if arg else "pickle data was truncated") from None
        self.stack.append(None)

    def _op_float(self, offset: int, arg: Any) -> None:
        if type(arg) is bytes and self.check_values:
            text = arg.split(b"\0", 1)[0].decode("latin-1")
            try:
                if not text or text != text.strip() or "_" in text:
                    raise ValueError
                float(text)
            except ValueError:
                raise StreamError(offset, "could not convert string to float" if arg
                                  else "pickle data was truncated") from None
        self.stack.append(None)

    def _text(self, offset: int, data: Any, decode: Callable[[bytes], str]) -> None:
        if type(data) is Long:
            self.stack.append(LONG_TEXT)
            return
        try:
            self.stack.append(decode(data))
        except UnicodeDecodeError as exc:
            if self.check_values:
                raise StreamError(offset, str(exc)) from None
            self.stack.append(LONG_TEXT)

    def _op_binunicode(self, offset: int, arg: Any) -> None:
        if type(arg) is bytes:
            try:
                self.stack.append(arg.decode("utf-8", "surrogatepass"))
            except UnicodeDecodeError as exc:
                if self.check_values:
                    raise StreamError(offset, str(exc)) from None
                self.stack.append(LONG_TEXT)
        else:
            self.stack.append(LONG_TEXT)

    _op_short_binunicode = _op_binunicode
    _op_binunicode8 = _op_binunicode

    def _op_unicode(self, offset: int, arg: Any) -> None:
        self._text(offset, arg, lambda b: b.decode("raw-unicode-escape"))

    def _op_binstring(self, offset: int, arg: Any) -> None:
        # 8-bit strings from Python 2; which str they become depends on the caller's encoding.
        self._text(offset, arg, lambda b: b.decode("latin-1"))

    _op_short_binstring = _op_binstring

    def _op_string(self, offset: int, arg: Any) -> None:
        if type(arg) is bytes and not self.check_values:
            arg = arg[1:-1]
        elif type(arg) is bytes:
            if len(arg) < 2 or arg[:1] != arg[-1:] or arg[:1] not in (b"'", b'"'):
                raise StreamError(offset, "the STRING opcode argument must be quoted")
            try:
                arg = codecs.escape_decode(arg[1:-1])[0]
            except ValueError as exc:
                raise StreamError(offset, str(exc)) from None
        self._text(offset, arg, lambda b: b.decode("latin-1"))

    def _op_next_buffer(self, offset: int, arg: Any) -> None:
        self.stack.append(self._node(0, (), False))

    def _op_readonly_buffer(self, offset: int, arg: Any) -> None:
        self._top(offset)

    # -- memo ------------------------------------------------------------------------------------

    def _store(self, offset: int, index: int) -> None:
        stack, marks = self.stack, self.marks
        if len(stack) <= (marks[-1] if marks else 0):
            raise self._underflow(offset)
        value = stack[-1]
        self.memo_index = index
        memo = self.memo
        if self.graph:
            if index not in memo:
                self.memo_count += 1
            memo[index] = value
            return
        if index < BITMAP_LIMIT:
            byte, bit = index >> 3, 1 << (index & 7)
            filled = self.filled
            if byte >= len(filled):
                filled.extend(bytes(max(byte + 1 - len(filled), len(filled))))
            if not filled[byte] & bit:
                filled[byte] |= bit
                self.memo_count += 1
        elif index not in self.sparse:
            self.memo_count += 1
            if len(self.sparse) < SPARSE_KEEP:
                self.sparse.add(index)
            else:
                self.inexact = True
        if value is None:
            memo.pop(index, None)
            return
        memo[index] = value
        if len(memo) > MEMO_KEEP:
            # Keep the newer half; dropping one entry at a time would walk the dict each time.
            self.memo = dict(itertools.islice(memo.items(), MEMO_KEEP // 2, None))
            self.inexact = True

    @staticmethod
    def _index(offset: int, arg: Any, name: str) -> int:
        """A text memo index as the reader parses it: as a C string, so up to a NUL byte."""
        if type(arg) is not bytes:
            raise StreamError(offset, "%s index too long" % name)
        try:
            return int(arg.split(b"\0", 1)[0].decode("latin-1"))
        except ValueError as exc:
            raise StreamError(offset, str(exc)) from None

    def _op_put(self, offset: int, arg: Any) -> None:
        if type(arg) is bytes and not arg:
            raise StreamError(offset, "pickle data was truncated")
        self._top(offset)
        index = self._index(offset, arg, "PUT")
        if index < 0:
            raise StreamError(offset, "negative PUT argument")
        self._store(offset, index)

    def _op_binput(self, offset: int, arg: int) -> None:
        self._store(offset, arg)

    _op_long_binput = _op_binput

    def _op_memoize(self, offset: int, arg: Any) -> None:
        self._store(offset, self.memo_count)

    def _stored(self, index: int) -> bool:
        if index < 0:
            return False
        if index < BITMAP_LIMIT:
            byte = index >> 3
            return byte < len(self.filled) and bool(self.filled[byte] & (1 << (index & 7)))
        return index in self.sparse

    def _fetch(self, offset: int, index: int) -> None:
        self.memo_index = index
        value = self.memo.get(index, FORGOTTEN)
        if value is FORGOTTEN:
            if not self.graph and self._stored(index):
                # Plain scalars are not kept; anything else may have been dropped.
                value = FORGOTTEN if self.inexact else None
            elif self.graph or not (self.inexact and index >= BITMAP_LIMIT):
                raise StreamError(offset, "Memo value not found at index %d" % index)
        self.stack.append(value)

    def _op_get(self, offset: int, arg: Any) -> None:
        if type(arg) is bytes and not arg:
            raise StreamError(offset, "pickle data was truncated")
        index = self._index(offset, arg, "GET")
        self._fetch(offset, index)

    def _op_binget(self, offset: int, arg: int) -> None:
        self._fetch(offset, arg)

    _op_long_binget = _op_binget

    # -- containers ------------------------------------------------------------------------------

    def _take(self, offset: int, n: int) -> List[Any]:
        stack = self.stack
        if len(stack) < n or len(stack) - n < self._floor():
            raise self._underflow(offset)
        items = stack[len(stack) - n:]
        del stack[len(stack) - n:]
        return items

    def _op_empty_tuple(self, offset: int, arg: Any) -> None:
        self.stack.append(self._node(1, (), True))

    _op_empty_list = _op_empty_tuple
    _op_empty_dict = _op_empty_tuple
    _op_empty_set = _op_empty_tuple

    def _op_tuple1(self, offset: int, arg: Any) -> None:
        self.stack.append(self._node(1, self._take(offset, 1), True))

    def _op_tuple2(self, offset: int, arg: Any) -> None:
        self.stack.append(self._node(1, self._take(offset, 2), True))

    def _op_tuple3(self, offset: int, arg: Any) -> None:
        self.stack.append(self._node(1, self._take(offset, 3), True))

    def _marked(self, offset: int) -> List[Any]:
        x = self._marker(offset)
        items = self.stack[x:]
        del self.stack[x:]
        return items

    def _op_tuple(self, offset: int, arg: Any) -> None:
        self.stack.append(self._node(1, self._marked(offset), True))

    _op_list = _op_tuple
    _op_frozenset = _op_tuple

    def _op_dict(self, offset: int, arg: Any) -> None:
        x = self._marker(offset)
        if (len(self.stack) - x) % 2:
            raise StreamError(offset, "odd number of items for DICT")
        items = self.stack[x:]
        del self.stack[x:]
        self.stack.append(self._node(1, items, True))

    def _extend(self, offset: int, what: str, x: int, pairs: bool) -> None:
        stack = self.stack
        if len(stack) < x or self._floor() >= x:
            raise self._underflow(offset)
        if len(stack) == x:
            return
        if pairs and (len(stack) - x) % 2:
            raise StreamError(offset, "odd number of items for SETITEMS")
        items = stack[x:]
        del stack[x:]
        self._add(offset, what, stack[x - 1], items)

    def _op_append(self, offset: int, arg: Any) -> None:
        if len(self.stack) - 1 <= self._floor():
            raise self._underflow(offset)
        self._extend(offset, "APPEND", len(self.stack) - 1, False)

    def _op_appends(self, offset: int, arg: Any) -> None:
        self._extend(offset, "APPENDS", self._marker(offset), False)

    def _op_setitem(self, offset: int, arg: Any) -> None:
        self._extend(offset, "SETITEM", len(self.stack) - 2, True)

    def _op_setitems(self, offset: int, arg: Any) -> None:
        self._extend(offset, "SETITEMS", self._marker(offset), True)

    def _op_additems(self, offset: int, arg: Any) -> None:
        self._extend(offset, "ADDITEMS", self._marker(offset), False)

    # -- globals and objects ------------------------------------------------------------------

    def _names(self, offset: int, arg: Any, encoding: str) -> Tuple[Optional[str], Optional[str]]:
        out: List[Optional[str]] = []
        for part in arg:
            if type(part) is Long:
                out.append(None)
                continue
            if not part:
                raise StreamError(offset, "pickle data was truncated")
            try:
                out.append(part.decode(encoding))
            except UnicodeDecodeError as exc:
                if self.check_values:
                    raise StreamError(offset, str(exc)) from None
                out.append(None)
        return out[0], out[1]

    def _op_global(self, offset: int, arg: Any) -> None:
        module, name = self._names(offset, arg, "utf-8")
        label = None if module is not None and name is not None else "a name too long to show"
        self.stack.append(self.record(offset, "GLOBAL", module, name, label))

    def _op_stack_global(self, offset: int, arg: Any) -> None:
        stack = self.stack
        floor = self._floor()
        if len(stack) - 2 < floor:
            raise StreamError(offset, "STACK_GLOBAL requires str")
        name, module = stack.pop(), stack.pop()
        texts = []
        for v in (module, name):
            if v is None or (type(v) is Node and v.known):
                raise StreamError(offset, "STACK_GLOBAL requires str")
            texts.append(v if type(v) is str else None)
        label = None if None not in texts else "a name the stream computes, or one too long to show or to remember"
        stack.append(self.record(offset, "STACK_GLOBAL", texts[0], texts[1], label))

    def _op_ext1(self, offset: int, code: int) -> None:
        self._extension(offset, "EXT1", code)

    def _op_ext2(self, offset: int, code: int) -> None:
        self._extension(offset, "EXT2", code)

    def _op_ext4(self, offset: int, code: int) -> None:
        self._extension(offset, "EXT4", code)

    def _extension(self, offset: int, opname: str, code: int) -> None:
        if code <= 0:
            raise StreamError(offset, "EXT specifies code <= 0")
        entry = copyreg._inverted_registry.get(code)  # type: ignore[attr-defined]
        if (type(entry) is tuple and len(entry) == 2 and isinstance(entry[0], str)
                and isinstance(entry[1], str)):
            self.stack.append(self.record(offset, opname, entry[0], entry[1]))
        else:
            self.stack.append(self.record(offset, opname, None, None,
                                          "extension code %d, not registered here" % code))

    def _op_inst(self, offset: int, arg: Any) -> None:
        x = self._marker(offset)
        module, name = self._names(offset, arg, "ascii")
        label = None if module is not None and name is not None else "a name too long to show"
        rec = self.last_record = self.record(offset, "INST", module, name, label)
        items = self.stack[x:]
        del self.stack[x:]
        self._call(offset, "INST", rec, items)

    def _op_obj(self, offset: int, arg: Any) -> None:
        x = self._marker(offset)
        if len(self.stack) - x <= 0:
            raise self._underflow(offset)
        cls = self.stack[x]
        items = self.stack[x + 1:]
        del self.stack[x:]
        self._call(offset, "OBJ", cls, items)

    def _op_reduce(self, offset: int, arg: Any) -> None:
        args = self._pop(offset)
        callee = self._pop(offset)
        self._call(offset, "REDUCE", callee, self._held(args))

    def _op_newobj(self, offset: int, arg: Any) -> None:
        args = self._pop(offset)
        cls = self._pop(offset)
        self._call(offset, "NEWOBJ", cls, self._held(args))

    def _op_newobj_ex(self, offset: int, arg: Any) -> None:
        kwargs = self._pop(offset)
        args = self._pop(offset)
        cls = self._pop(offset)
        self._call(offset, "NEWOBJ_EX", cls, self._held(args) + self._held(kwargs))

    def _op_build(self, offset: int, arg: Any) -> None:
        if len(self.stack) - 2 < self._floor():
            raise self._underflow(offset)
        state = self.stack.pop()
        self._add(offset, "BUILD", self.stack[-1], [state])

    def _persistent(self, offset: int) -> None:
        self.persistent_count += 1
        if len(self.persistent) < SHOWN_NAMINGS:
            self.persistent.append(offset)
        self.stack.append(self._node(0, (), False))

    def _op_persid(self, offset: int, arg: Any) -> None:
        if type(arg) is bytes and self.check_values:
            try:
                arg.decode("ascii")
            except UnicodeDecodeError:
                raise StreamError(offset, "persistent IDs in protocol 0 must be ASCII strings") from None
        self._persistent(offset)

    def _op_binpersid(self, offset: int, arg: Any) -> None:
        self._pop(offset)
        self._persistent(offset)
