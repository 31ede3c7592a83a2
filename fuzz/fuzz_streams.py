"""Streams built from the opcode table: mostly well-formed programs, with valid and invalid arguments mixed in."""
import os
import re
import struct

import fuzz_restrict

# Argument kinds of every opcode; the byte values come from the module's own table.
ARGS = {
    "MARK": "", "EMPTY_TUPLE": "", "STOP": "", "POP": "", "POP_MARK": "", "DUP": "",
    "BINBYTES": "count4", "SHORT_BINBYTES": "count1", "FLOAT": "float_line", "BINFLOAT": "float8",
    "INT": "int_line", "BININT": "int4", "BININT1": "uint1", "LONG": "long_line", "BININT2": "uint2",
    "NONE": "", "PERSID": "ascii_line", "BINPERSID": "", "REDUCE": "", "STRING": "string_line",
    "BINSTRING": "count4", "SHORT_BINSTRING": "count1", "UNICODE": "unicode_line",
    "BINUNICODE": "count4", "EMPTY_LIST": "", "APPEND": "", "BUILD": "", "GLOBAL": "two_lines",
    "DICT": "", "APPENDS": "", "GET": "index_line", "BINGET": "uint1", "INST": "two_lines",
    "LONG_BINGET": "uint4", "LIST": "", "OBJ": "", "PUT": "index_line", "BINPUT": "uint1",
    "LONG_BINPUT": "uint4", "SETITEM": "", "TUPLE": "", "SETITEMS": "", "EMPTY_DICT": "",
    "PROTO": "uint1", "NEWOBJ": "", "EXT1": "uint1", "EXT2": "uint2", "EXT4": "int4", "TUPLE1": "",
    "TUPLE2": "", "TUPLE3": "", "NEWTRUE": "", "NEWFALSE": "", "LONG1": "long1", "LONG4": "long4",
    "SHORT_BINUNICODE": "count1", "BINUNICODE8": "count8", "BINBYTES8": "count8", "EMPTY_SET": "",
    "ADDITEMS": "", "FROZENSET": "", "NEWOBJ_EX": "", "STACK_GLOBAL": "", "MEMOIZE": "",
    "FRAME": "uint8", "BYTEARRAY8": "count8", "NEXT_BUFFER": "", "READONLY_BUFFER": "",
}

_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "format", "opcodes.def")
# The module's own argument kinds, as the finer kinds above must agree with.
_LAYOUT = {"": "none", "uint1": "uint1", "uint2": "uint2", "uint4": "uint4", "int4": "int4", "uint8": "uint8",
           "float8": "float8", "count1": "bytes_uint1", "count4": "bytes_uint4", "count8": "bytes_uint8",
           "long1": "bytes_uint1", "long4": "bytes_int4", "two_lines": "line2"}


def _read_table(path=_TABLE):
    table = {}
    with open(path) as f:
        for name, value, layout in re.findall(r"^KX_OPCODE\((\w+),\s*(0x[0-9A-Fa-f]+),\s*(\w+),", f.read(), re.M):
            table[name] = int(value, 16)
            kind = ARGS.get(name)
            if kind is not None and _LAYOUT.get(kind, "line") != layout:
                raise RuntimeError("opcode %s: argument %s here, %s in the table" % (name, kind, layout))
    if set(table) != set(ARGS):
        raise RuntimeError("opcode table and argument kinds disagree: %s" % sorted(set(table) ^ set(ARGS)))
    return table


OP = _read_table()
BYTE = {name: bytes([value]) for name, value in OP.items()}
OPCODE_BYTES = frozenset(OP.values())
INVALID_BYTES = bytes(b for b in range(256) if b not in OPCODE_BYTES)

INTS = (0, 1, 2, 127, 128, 255, 256, 32767, 32768, 65535, 65536, 2**31 - 1, 2**31, 2**32 - 1,
        2**63 - 1, 2**63, 2**64 - 1, -1, -2, -128, -129, -2**31, -2**31 - 1, -2**63)
INT_LINES = (b"0", b"1", b"00", b"01", b"-1", b"+1", b"010", b"0x10", b"0o7", b"0b11", b"1_000",
             b"99999999999999999999", b"-99999999999999999999999999", b"1.5", b"", b" 7", b"7 ",
             b"abc", b"--1", b"\xff", b"1" * 300)
LONG_LINES = (b"5L", b"5", b"-5L", b"L", b"", b"0L", b"123456789012345678901234567890L", b"1LL",
              b"+7L", b"0x10L", b"1_0L", b"\x00")
FLOAT_LINES = (b"1.5", b"-0.0", b"nan", b"-inf", b"inf", b"1e999", b"1.5x", b"", b"1_0.5", b"0x1p3",
               b"1e-400", b" 2.5", b"2.5 ", b"1", b"." , b"\xff")
STRING_LINES = (b"'abc'", b'"abc"', b"''", b"'", b"abc", b"", b"'a\\x00\\n\\'b'", b"'\\xff\\u1234'",
                b"'unterminated", b"\"mixed'", b"'\\'", b"'\\777'", b"'\\x'", b"'\xff\x80'")
UNICODE_LINES = (b"abc", b"", b"\\u0041", b"\\U0001f600", b"\\u12", b"\\U00110000", b"\\", b"\xe9\xff",
                 b"a\\u000ab", b"\\x41", b"\\\\u0041", b"\\ud800")
INDEX_LINES = (b"0", b"1", b"-1", b"", b"x", b"99999999999999999999999", b"+2", b" 3", b"1" * 40)
ASCII_LINES = (b"pid", b"", b"0", b"\xff", b"with space", b"x" * 300)
UTF8_SAMPLES = (b"", b"a", b"\xc3\xa9", b"\xed\xa0\x80", b"\xf0\x9f\x98\x80", b"\xff", b"\xc0\x80",
                b"\xe2\x82", b"\x00", b"abc" * 30)
PROTOCOLS = (0, 1, 2, 3, 4, 5, 6, 255)
_LINES = {"int_line": INT_LINES, "long_line": LONG_LINES, "float_line": FLOAT_LINES,
          "string_line": STRING_LINES, "unicode_line": UNICODE_LINES, "index_line": INDEX_LINES,
          "ascii_line": ASCII_LINES}

# Names a stream may use, with a few that the veto or the reader refuses.
GLOBALS = sorted(fuzz_restrict.SAFE_RAW | frozenset(fuzz_restrict.WRAPPED_RAW)) + [
    ("os", "system"), ("builtins", "eval"), ("builtins", "__import__"), ("fuzz_objects", "CURRENT"),
    ("nosuchmodule", "x"), ("", ""), ("builtins", "")]
EXT_CODES = (0xF1, 0xF123, 0xF12345, 0, -1, 1, 0x7FFFFFF0, 0x7FFFFFF1, 0x7FFFFFF2, 0x7FFFFFFF, 0xFF,
             0xFFFF)


class Choices:
    """Decisions drawn from fuzzer data; an exhausted source always chooses 0."""

    def __init__(self, fdp):
        self.fdp = fdp

    def int(self, n):
        if n <= 1:
            return 0
        return self.fdp.ConsumeIntInRange(0, n - 1)

    def chance(self, one_in):
        return self.int(one_in) == 0

    def pick(self, seq):
        return seq[self.int(len(seq))]

    def raw(self, n):
        return self.fdp.ConsumeBytes(n)

    def left(self):
        return self.fdp.remaining_bytes()


class RandomChoices(Choices):
    """The same decisions from a seeded generator (seed corpora, tests)."""

    def __init__(self, rng):
        self.rng = rng

    def int(self, n):
        return self.rng.randrange(n) if n > 1 else 0

    def raw(self, n):
        return bytes(self.rng.randrange(256) for _ in range(n))

    def left(self):
        return 1 << 20


_WIDTHS = {"uint1": 1, "uint2": 2, "uint4": 4, "int4": 4, "uint8": 8}


def _le(value, width, signed=False):
    return (value % (1 << (8 * width))).to_bytes(width, "little") if not signed else \
        struct.pack("<i", max(-2**31, min(2**31 - 1, value)))


class StreamGen:
    """Emits instructions (one bytes object each) that push values, mostly as a writer would."""

    MAX_DEPTH = 10
    MAX_BYTES = 6000

    def __init__(self, ch):
        self.ch = ch
        self.ins = []
        self.size = 0
        self.stored = []
        self.memo_count = 0

    # ---- instruction helpers ----

    def emit(self, *parts):
        b = b"".join(parts)
        self.ins.append(b)
        self.size += len(b)

    def op(self, name, *args):
        self.emit(BYTE[name], *args)

    def full(self):
        return self.size >= self.MAX_BYTES or self.ch.left() == 0

    def number(self):
        ch = self.ch
        if ch.chance(2):
            return ch.pick(INTS)
        return int.from_bytes(ch.raw(ch.pick((1, 2, 4, 8, 16))), "little", signed=True)

    def count(self, width, length):
        """A length field: usually the true one, sometimes a lie."""
        ch = self.ch
        if ch.chance(8):
            lie = ch.pick((length + 1, length + 1000, 2**31, 2**32 - 1, 2**63, 2**64 - 1, 0))
            return _le(lie, width)
        return _le(length, width)

    def arg(self, kind):
        """A valid-looking or invalid argument of the given kind."""
        ch = self.ch
        if kind == "":
            return b""
        if kind in _WIDTHS:
            return _le(self.number(), _WIDTHS[kind], signed=kind == "int4")
        if kind == "float8":
            return ch.raw(8).ljust(8, b"\0") if ch.chance(2) else struct.pack(">d", ch.pick(
                (0.0, -0.0, 1.5, float("inf"), float("nan"), 1e308, 5e-324)))
        if kind in _LINES:
            return ch.pick(_LINES[kind]) + b"\n"
        if kind == "two_lines":
            module, name = ch.pick(GLOBALS)
            return module.encode() + b"\n" + name.encode() + b"\n"
        if kind in ("count1", "count4", "count8"):
            width = {"count1": 1, "count4": 4, "count8": 8}[kind]
            data = ch.pick(UTF8_SAMPLES) if ch.chance(2) else ch.raw(ch.int(300 if width == 1 else 600))
            if width == 1:
                data = data[:255]
            return self.count(width, len(data)) + data
        if kind == "long1":
            data = ch.raw(ch.int(20))
            return _le(len(data), 1) + data
        if kind == "long4":
            data = ch.raw(ch.int(40))
            return (_le(-1, 4, True) if ch.chance(8) else _le(len(data), 4)) + data
        raise AssertionError(kind)

    def chaos(self):
        """Any opcode, or a byte that is none, with an argument of its kind."""
        ch = self.ch
        if ch.chance(6):
            self.emit(bytes([ch.pick(INVALID_BYTES)]))
            return
        name = ch.pick(sorted(OP))
        self.op(name, self.arg(ARGS[name]))

    # ---- values ----

    def memo_store(self):
        ch = self.ch
        form = ch.int(5)
        if form == 0:
            return
        if form == 1:
            self.op("MEMOIZE")
            self.stored.append(self.memo_count)
            self.memo_count += 1
            return
        idx = self.memo_count if ch.chance(2) else ch.int(300)
        if ch.chance(8):
            # Sparse indices: the reader keeps them apart from the dense ones.
            idx = ch.pick((2**31, 2**32 - 1, 1 << 20, 1000 + ch.int(1 << 24), 256 + ch.int(4096)))
        self.memo_count = max(self.memo_count, idx + 1)
        self.stored.append(idx)
        if form == 2:
            self.op("BINPUT", _le(idx, 1))
            self.stored[-1] = idx & 0xFF
        elif form == 3:
            self.op("LONG_BINPUT", _le(idx, 4))
        else:
            self.op("PUT", str(idx).encode() + b"\n" if not ch.chance(8) else self.arg("index_line"))

    def memo_fetch(self):
        ch = self.ch
        idx = ch.pick(self.stored) if self.stored and not ch.chance(6) else ch.int(400)
        form = ch.int(3)
        if form == 0:
            self.op("BINGET", _le(idx, 1))
        elif form == 1:
            self.op("LONG_BINGET", _le(idx, 4))
        else:
            self.op("GET", str(idx).encode() + b"\n")

    def string(self, text=None):
        ch = self.ch
        data = text.encode("utf-8", "surrogatepass") if text is not None else (
            ch.pick(UTF8_SAMPLES) if ch.chance(2) else ch.raw(ch.int(40)))
        form = ch.int(3)
        if form == 0 and len(data) < 256:
            self.op("SHORT_BINUNICODE", self.count(1, len(data)) if text is None else _le(len(data), 1), data)
        elif form == 1:
            self.op("BINUNICODE", self.count(4, len(data)) if text is None else _le(len(data), 4), data)
        else:
            self.op("BINUNICODE8", self.count(8, len(data)) if text is None else _le(len(data), 8), data)

    def global_ref(self):
        ch = self.ch
        module, name = ch.pick(GLOBALS)
        form = ch.int(4)
        if form == 0:
            self.op("GLOBAL", module.encode() + b"\n" + name.encode() + b"\n")
        elif form == 1:
            self.string(module)
            self.string(name)
            self.op("STACK_GLOBAL")
        elif form == 2:
            code = ch.pick(EXT_CODES)
            if 0 < code <= 0xFF and ch.chance(2):
                self.op("EXT1", _le(code, 1))
            elif 0 < code <= 0xFFFF and ch.chance(2):
                self.op("EXT2", _le(code, 2))
            else:
                self.op("EXT4", _le(code, 4, signed=True))
        else:
            self.op("GLOBAL", self.arg("two_lines"))

    def items(self, depth, n=None):
        ch = self.ch
        if n is None:
            n = ch.pick((0, 1, 2, 3, 4, 5, 8)) if not ch.chance(16) else ch.int(1200)
        for _ in range(n):
            if self.full():
                break
            self.value(depth + 1)

    def state(self, depth):
        ch = self.ch
        form = ch.int(5)
        if form == 0:
            self.op("EMPTY_DICT")
            self.op("MARK")
            for _ in range(ch.int(4)):
                self.string(ch.pick(("a", "b", "args", "state", "items", "x" * 20)))
                self.value(depth + 1)
            self.op("SETITEMS")
        elif form == 1:
            self.state_pair(depth)
        elif form == 2:
            self.op("BININT1", _le(ch.int(256), 1))
        else:
            self.value(depth + 1)

    def state_pair(self, depth):
        ch = self.ch
        if ch.chance(3):
            self.op("NONE")
        else:
            self.op("EMPTY_DICT")
        self.op("EMPTY_DICT")
        self.op("MARK")
        for _ in range(ch.int(3)):
            self.string(ch.pick(("a", "b", "__dict__", "missing")))
            self.value(depth + 1)
        self.op("SETITEMS")
        self.op("TUPLE2")

    def instance(self, depth):
        ch = self.ch
        form = ch.int(7)
        if form == 0:  # cls () NEWOBJ [state BUILD]
            self.global_ref()
            if ch.chance(2):
                self.op("EMPTY_TUPLE")
            else:
                self.op("MARK")
                self.items(depth)
                self.op("TUPLE")
            self.op("NEWOBJ")
        elif form == 1:  # cls args kwargs NEWOBJ_EX
            self.global_ref()
            self.op("EMPTY_TUPLE") if ch.chance(2) else self.value(depth + 1)
            self.op("EMPTY_DICT")
            if ch.chance(2):
                self.string("k")
                self.value(depth + 1)
                self.op("SETITEM")
            self.op("NEWOBJ_EX")
        elif form == 2:  # callable args REDUCE
            self.global_ref()
            self.op("MARK")
            self.items(depth)
            self.op("TUPLE")
            self.op("REDUCE")
        elif form == 3:  # MARK cls args OBJ
            self.op("MARK")
            self.global_ref()
            self.items(depth, ch.int(3))
            self.op("OBJ")
        elif form == 4:  # MARK args INST module name
            self.op("MARK")
            self.items(depth, ch.int(3))
            self.op("INST", self.arg("two_lines"))
        elif form == 5:  # copyreg._reconstructor
            self.op("GLOBAL", b"copyreg\n_reconstructor\n")
            self.global_ref()
            self.op("GLOBAL", b"builtins\nobject\n")
            self.op("NONE")
            self.op("TUPLE3")
            self.op("REDUCE")
        else:
            self.global_ref()
        if ch.chance(2):
            self.memo_store()
            self.state(depth)
            self.op("BUILD")

    def container(self, depth):
        ch = self.ch
        form = ch.int(14)
        if form == 0:
            self.op("EMPTY_TUPLE")
        elif form in (1, 2, 3):
            self.items(depth, form)
            self.op(("TUPLE1", "TUPLE2", "TUPLE3")[form - 1])
        elif form == 4:
            self.op("MARK")
            self.items(depth)
            self.op("TUPLE")
        elif form == 5:
            self.op("EMPTY_LIST")
            self.memo_store()
            self.op("MARK")
            self.items(depth)
            self.op("APPENDS")
        elif form == 6:
            self.op("EMPTY_LIST")
            self.memo_store()
            self.value(depth + 1)
            self.op("APPEND")
        elif form == 7:
            self.op("MARK")
            self.items(depth)
            self.op("LIST")
        elif form == 8:
            self.op("EMPTY_DICT")
            self.memo_store()
            self.op("MARK")
            for _ in range(ch.pick((0, 1, 2, 3, 5))):
                self.value(depth + 1)
                self.value(depth + 1)
            if ch.chance(8):
                self.value(depth + 1)  # an odd count
            self.op("SETITEMS")
        elif form == 9:
            self.op("EMPTY_DICT")
            self.memo_store()
            self.value(depth + 1)
            self.value(depth + 1)
            self.op("SETITEM")
        elif form == 10:
            self.op("MARK")
            for _ in range(ch.int(4)):
                self.value(depth + 1)
                self.value(depth + 1)
            self.op("DICT")
        elif form == 11:
            self.op("EMPTY_SET")
            self.memo_store()
            self.op("MARK")
            self.items(depth)
            self.op("ADDITEMS")
        elif form == 12:
            self.op("MARK")
            self.items(depth)
            self.op("FROZENSET")
        else:
            # A container the reader builds through its methods: a subclass or a look-alike.
            self.global_ref()
            self.op("EMPTY_TUPLE")
            self.op("NEWOBJ")
            self.memo_store()
            self.op("MARK")
            if ch.chance(2):
                self.items(depth)
                self.op(ch.pick(("APPENDS", "ADDITEMS")))
            else:
                for _ in range(ch.int(3)):
                    self.value(depth + 1)
                    self.value(depth + 1)
                self.op("SETITEMS")

    def scalar(self):
        ch = self.ch
        form = ch.int(20)
        if form == 0:
            self.op("NONE")
        elif form == 1:
            self.op(ch.pick(("NEWTRUE", "NEWFALSE")))
        elif form == 2:
            self.op("INT", ch.pick((b"01\n", b"00\n")) if ch.chance(2) else self.arg("int_line"))
        elif form in (3, 4, 5):
            self.op(("BININT1", "BININT2", "BININT")[form - 3],
                    self.arg(("uint1", "uint2", "int4")[form - 3]))
        elif form == 6:
            self.op("LONG", self.arg("long_line"))
        elif form == 7:
            self.op(ch.pick(("LONG1", "LONG4")), self.arg(ch.pick(("long1", "long4"))))
        elif form == 8:
            self.op("BINFLOAT", self.arg("float8"))
        elif form == 9:
            self.op("FLOAT", self.arg("float_line"))
        elif form in (10, 11):
            self.string()
        elif form == 12:
            self.op("UNICODE", self.arg("unicode_line"))
        elif form == 13:
            self.op(ch.pick(("STRING", "BINSTRING", "SHORT_BINSTRING")),
                    self.arg(ch.pick(("string_line", "count4", "count1"))))
        elif form == 14:
            self.op(ch.pick(("SHORT_BINBYTES", "BINBYTES", "BINBYTES8", "BYTEARRAY8")),
                    self.arg(ch.pick(("count1", "count4", "count8"))))
        elif form == 15:
            self.op("NEXT_BUFFER")
            if ch.chance(2):
                self.op("READONLY_BUFFER")
        elif form == 16:
            self.op("PERSID", self.arg("ascii_line"))
        elif form == 17:
            self.scalar()
            self.op("BINPERSID")
        elif form == 18:
            self.memo_fetch()
        else:
            self.op("READONLY_BUFFER") if ch.chance(2) else self.scalar()

    def value(self, depth=0):
        ch = self.ch
        if depth > self.MAX_DEPTH or self.full():
            self.op("NONE")
            return
        form = ch.int(16)
        if form < 6:
            self.scalar()
        elif form < 10:
            self.container(depth)
        elif form < 12:
            self.instance(depth)
        elif form == 12:
            self.global_ref()
        elif form == 13:
            self.chaos()
        elif form == 14:
            # Noise that leaves the stack as it was: a mark and a value popped, a DUP dropped.
            noise = ch.int(5)
            if noise == 0:
                self.op("MARK")
                self.op("POP")
            elif noise == 1:
                self.value(depth + 1)
                self.op("POP")
            elif noise == 2:
                self.op("MARK")
                self.items(depth, ch.int(3))
                self.op("POP_MARK")
            elif noise == 3:
                self.op("PROTO", _le(ch.pick(PROTOCOLS), 1))
            else:
                self.op("FRAME", _le(0, 8))
            self.value(depth + 1)
            return
        else:
            self.value(depth + 1)
            if ch.chance(2):
                self.op("DUP")
                self.op("POP")
        if ch.chance(3):
            self.memo_store()


def frame(ch, ins):
    """Groups instructions into frames (mostly truthful), as a protocol 4 writer does."""
    out = []
    i = 0
    while i < len(ins):
        n = 1 + ch.int(12)
        group = b"".join(ins[i:i + n])
        i += n
        if ch.chance(3):
            out.append(group)
            continue
        length = len(group)
        if ch.chance(10):
            length = ch.pick((length - 1, length + 1, length + 100, 0, 2**63, 2**64 - 1, 2**62))
        out.append(BYTE["FRAME"] + _le(max(length, 0), 8) + group)
    return b"".join(out)


def generate(ch):
    """One or more streams back to back, framed or not, sometimes cut short or followed by junk."""
    parts = []
    for _ in range(1 + (ch.int(4) == 0) + (ch.int(8) == 0)):
        gen = StreamGen(ch)
        proto = ch.int(8)
        if proto < 6:
            gen.op("PROTO", _le(proto, 1))
        gen.value()
        for _ in range(ch.int(3)):
            gen.value()  # values left below the result
        gen.op("STOP")
        if 4 <= proto < 6 and ch.chance(2):
            parts.append(BYTE["PROTO"] + bytes([proto]) + frame(ch, gen.ins[1:]))
        else:
            parts.append(b"".join(gen.ins))
    data = b"".join(parts)
    tail = ch.int(8)
    if tail == 0 and data:
        data = data[:ch.int(len(data))]
    elif tail == 1:
        data += ch.raw(ch.int(8))
    return data
