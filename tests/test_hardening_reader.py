"""The reader against hostile callers: codecs that keep their argument, cycles, exports and half-made Unpicklers."""
import _codecs
import array
import codecs
import gc
import io
import weakref

import pytest

import _korvex
from _korvex import Unpickler, UnpicklingError, loads


def h(s):
    return bytes.fromhex(s)


# 0x81 is undefined in cp1252: SHORT_BINSTRING, BINSTRING and STRING ('\x81' escaped)
EIGHT_BIT = {
    "short-binstring": "55 01 81 2e",
    "binstring": "54 01 00 00 00 81 2e",
    "string": "53 27 5c 78 38 31 27 0a 2e",
}


def from_loads(stream, **kw):
    return loads(bytearray(stream), **kw)


def from_file(stream, **kw):
    return Unpickler(io.BytesIO(stream), **kw).load()


SOURCES = {"loads": from_loads, "file": from_file}


def scramble():
    """Reuses freed memory, so that a view of freed input shows other bytes."""
    return [bytearray(b"\xee" * n) for n in range(1, 64) for _ in range(8)]


def owns_its_memory(arg):
    return not isinstance(arg, memoryview) or arg.obj is not None


@pytest.fixture
def python_codec():
    """register(name, decode): a codec written in Python, for this test only."""
    codecs_by_name = {}

    def search(encoding):
        return codecs_by_name.get(encoding)

    def register(name, decode):
        codecs_by_name[name] = codecs.CodecInfo(None, decode, name=name)
        return name

    codecs.register(search)
    yield register
    names = list(codecs_by_name)
    codecs_by_name.clear()
    if hasattr(codecs, "unregister"):
        codecs.unregister(search)  # from 3.10; it empties the lookup cache too
    else:
        for name in names:  # 3.9: the search function stays, finding nothing
            _codecs._forget_codec(name)


@pytest.fixture
def keeping_codec(python_codec):
    """A codec written in Python that keeps every argument it decodes."""
    kept = []

    def decode(data, errors="strict"):
        kept.append(data)
        return bytes(data).decode("latin-1"), len(data)

    return python_codec("korvex_keeps_its_argument", decode), kept


@pytest.mark.parametrize("stream", EIGHT_BIT.values(), ids=EIGHT_BIT.keys())
@pytest.mark.parametrize("source", SOURCES.values(), ids=SOURCES.keys())
def test_python_codec_that_keeps_its_argument(keeping_codec, source, stream):
    name, kept = keeping_codec
    assert source(h(stream), encoding=name) == "\x81"
    junk = scramble()
    assert len(kept) == 1 and owns_its_memory(kept[0])
    assert bytes(kept[0]) == b"\x81"
    del junk


@pytest.mark.parametrize("stream", EIGHT_BIT.values(), ids=EIGHT_BIT.keys())
@pytest.mark.parametrize("source", SOURCES.values(), ids=SOURCES.keys())
def test_cp1252_error_traceback_keeps_the_codec_argument(source, stream):
    with pytest.raises(UnicodeDecodeError) as info:
        source(h(stream), encoding="cp1252")
    junk = scramble()
    tb, args = info.value.__traceback__, []
    while tb is not None:
        if "input" in tb.tb_frame.f_locals:  # the codec's decode(self, input, errors)
            args.append(tb.tb_frame.f_locals["input"])
        tb = tb.tb_next
    assert len(args) == 1 and owns_its_memory(args[0])
    assert bytes(args[0]) == b"\x81"
    del junk


@pytest.mark.leakcheck
@pytest.mark.parametrize(
    "stream, encoding, errors, expected",
    [
        ("55 02 e9 74 2e", "cp1252", "strict", "\u00e9t"),
        ("55 01 81 2e", "cp1252", "replace", "\ufffd"),
        ("55 02 e9 74 2e", "Latin-1", "strict", "\u00e9t"),
        ("55 02 c3 a9 2e", "UTF-8", "strict", "\u00e9"),
        ("55 02 c3 a9 2e", "utf_8_sig", "strict", "\u00e9"),
        ("55 02 e9 74 2e", "US-ASCII", "ignore", "t"),
        ("55 04 ff fe 41 00 2e", "utf-16", "strict", "A"),
        ("53 27 27 0a 2e", "no such codec", "strict", ""),  # nothing to decode, no lookup
    ],
    ids=["cp1252", "cp1252-replace", "latin-1", "utf-8", "utf-8-sig", "us-ascii-ignore", "utf-16", "empty"],
)
def test_eight_bit_strings_through_every_kind_of_codec(stream, encoding, errors, expected):
    result = loads(h(stream), encoding=encoding, errors=errors)
    assert type(result) is str and result == expected


@pytest.mark.leakcheck
@pytest.mark.parametrize(
    "encoding, exc, message",
    [
        ("hex", LookupError, "'hex' is not a text encoding; use codecs.decode() to handle arbitrary codecs"),
        ("no such codec", LookupError, "unknown encoding: no such codec"),
    ],
    ids=["not-text", "unknown"],
)
def test_eight_bit_string_codec_errors(encoding, exc, message):
    with pytest.raises(exc) as info:
        loads(h("55 02 61 62 2e"), encoding=encoding)
    assert str(info.value) == message


def test_codec_returning_bytes_is_refused(python_codec):
    name = python_codec("korvex_returns_bytes", lambda data, errors="strict": (bytes(data), len(data)))
    with pytest.raises(TypeError) as info:
        loads(h("55 02 61 62 2e"), encoding=name)
    assert str(info.value) == ("'korvex_returns_bytes' decoder returned 'bytes' instead of 'str'; "
                               "use codecs.decode() to decode to arbitrary types")


# ---------------------------------------------------------------- the collector and the stack


def test_loaded_object_that_refers_to_its_unpickler_is_collectable():
    def make():
        u = Unpickler(io.BytesIO(h("80 04 8f 94 2e")))  # EMPTY_SET MEMOIZE STOP
        x = u.load()  # x is in u's memo
        x.add(u)
        return weakref.ref(x)

    ref = make()
    gc.collect()
    assert ref() is None


def test_object_left_by_a_failed_load_is_released():
    refs = []

    class U(Unpickler):
        def persistent_load(self, pid):
            s = {self}  # refers back to its Unpickler
            refs.append(weakref.ref(s))
            return s

    def run():
        # PROTO 4, BININT1 1, BINPERSID, then an invalid opcode
        u = U(io.BytesIO(h("80 04 4b 01 51 ff")))
        with pytest.raises(UnpicklingError, match="invalid load key"):
            u.load()

    run()
    gc.collect()
    assert len(refs) == 1 and refs[0]() is None


def test_value_left_below_the_result_that_refers_to_its_unpickler_is_collectable():
    refs = []

    class U(Unpickler):
        def persistent_load(self, pid):
            s = {self}
            refs.append(weakref.ref(s))
            return s

    def run():
        # PROTO 4, BININT1 1, BINPERSID, NONE, STOP: the set stays below the result
        u = U(io.BytesIO(h("80 04 4b 01 51 4e 2e")))
        assert u.load() is None
        assert refs[0]() is not None

    run()
    gc.collect()
    assert len(refs) == 1 and refs[0]() is None


class Chunk(array.array):
    """An input chunk that can refer back to its Unpickler."""


class ChunkFile:
    def __init__(self, data):
        self.data = data
        self.unpickler = None
        self.chunks = []

    def read(self, n):
        part = Chunk("B", self.data[:n])
        self.data = self.data[n:]
        part.unpickler = self.unpickler
        self.chunks.append(weakref.ref(part))
        return part

    def readline(self):
        return self.read(self.data.index(b"\n") + 1)


def test_input_chunk_that_refers_to_its_unpickler_is_collectable():
    def run():
        f = ChunkFile(h("80 02 4e 2e"))  # PROTO 2, NONE, STOP: one read per byte
        u = Unpickler(f)
        f.unpickler = u
        assert u.load() is None
        del f.unpickler
        return f.chunks

    chunks = run()
    gc.collect()
    assert chunks and all(c() is None for c in chunks)


def test_input_object_is_visible_to_the_collector_while_a_load_runs():
    seen = []

    class U(Unpickler):
        def find_class(self, module, name):
            seen.append(any(isinstance(o, Chunk) for o in gc.get_referents(self)))
            return super().find_class(module, name)

    f = ChunkFile(b"cbuiltins\nlen\n.")  # GLOBAL builtins len, STOP
    assert U(f).load() is len
    assert seen == [True]


# ---------------------------------------------------------------- exports after a load


class ViewFile:
    """read() hands out views of the file's own bytearray."""

    def __init__(self, data):
        self.buf = bytearray(data)
        self.pos = 0

    def read(self, n):
        view = memoryview(self.buf)[self.pos:self.pos + n]
        self.pos += len(view)
        return view

    def readline(self):
        end = self.buf.index(b"\n", self.pos) + 1
        return self.read(end - self.pos)


@pytest.mark.leakcheck
@pytest.mark.parametrize(
    "stream, outcome",
    [
        ("80 04 95 03 00 00 00 00 00 00 00 4b 07 2e", 7),  # a whole frame read at once
        ("4b 07 2e", 7),
        ("49 37 0a 2e", 7),  # INT through readline
        ("80 04 ff", UnpicklingError),
        ("4b", UnpicklingError),
        ("", EOFError),
    ],
    ids=["frame", "opcodes", "line", "bad-opcode", "truncated", "empty"],
)
def test_file_can_resize_its_buffer_after_a_load(stream, outcome):
    f = ViewFile(h(stream))
    u = Unpickler(f)
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            u.load()
    else:
        assert u.load() == outcome
    f.buf.extend(b"more")  # no export of it is left
    del f.buf[:]


@pytest.mark.leakcheck
def test_unread_bytes_a_file_returned_survive_to_the_next_load():
    class Eager:
        """read() returns everything that is left, whatever was asked, in a bytearray."""

        def __init__(self, data):
            self.data = data

        def read(self, n):
            data, self.data = self.data, b""
            return bytearray(data)

        def readline(self):
            return self.read(-1)

    u = Unpickler(Eager(h("4b 01 2e 4b 02 2e 4e 2e")))
    assert [u.load(), u.load(), u.load()] == [1, 2, None]
    with pytest.raises(EOFError):
        u.load()


@pytest.mark.leakcheck
def test_peeked_bytes_a_load_used_are_consumed_by_the_next_one():
    class Peeking:
        def __init__(self, data):
            self.f = io.BytesIO(data)

        def peek(self, n):
            pos = self.f.tell()
            data = self.f.read(n)
            self.f.seek(pos)
            return bytearray(data)

        def read(self, n):
            return self.f.read(n)

        def readline(self):
            return self.f.readline()

    # BININT1 1, an invalid opcode; then BININT1 2, STOP
    f = Peeking(h("4b 01 ff 4b 02 2e"))
    u = Unpickler(f)
    with pytest.raises(UnpicklingError, match="invalid load key"):
        u.load()
    assert u.load() == 2
    # two pickles back to back: each load leaves the file right after its STOP
    f = Peeking(h("4b 01 2e 4b 02 2e"))
    u = Unpickler(f)
    assert (u.load(), f.f.tell(), u.load(), f.f.tell()) == (1, 3, 2, 6)


# ---------------------------------------------------------------- half-initialised Unpicklers


@pytest.mark.parametrize(
    "bad_init",
    [
        lambda u: u.__init__(io.BytesIO(h("4e 2e")), buffers=1),
        lambda u: u.__init__(object()),
    ],
    ids=["buffers-not-iterable", "no-read"],
)
def test_failed_init_then_memo_then_load_is_refused(bad_init):
    u = Unpickler(io.BytesIO(h("4e 2e")))
    with pytest.raises(TypeError):
        bad_init(u)
    u.memo = {0: "x"}
    with pytest.raises(UnpicklingError, match=r"^Unpickler.__init__\(\) was not called by _korvex.Unpickler"):
        u.load()
    u.__init__(io.BytesIO(h("4e 2e")))
    assert u.load() is None


@pytest.mark.leakcheck
def test_memo_assigned_by_a_finalizer_during_init_is_kept():
    # __init__ replaces the memo; releasing the old one's entries runs a
    # finalizer that assigns another, which must be neither lost nor leaked
    class Finalized:
        def __del__(self):
            u.memo = {5: "late"}

    u = Unpickler.__new__(Unpickler)
    u.memo = {0: Finalized()}
    u.__init__(io.BytesIO(h("68 05 2e")))  # BINGET 5, STOP
    assert u.load() == "late"


def test_loads_temporary_cannot_be_reinitialised_while_it_is_set_up():
    data = h("4b 01 2e")
    refused = []

    class Buffers:
        def __iter__(self):
            # runs while loads() sets up its temporary Unpickler, which holds data
            for o in gc.get_objects():
                if type(o) is Unpickler and any(r is data for r in gc.get_referents(o)):
                    try:
                        o.__init__(io.BytesIO(h("4b 02 2e")))
                    except RuntimeError:
                        refused.append(True)
            return iter(())

    assert loads(data, buffers=Buffers()) == 1
    assert refused == [True]


# -- dict keys and set members of tuples nested past the C stack ---------------------

# EMPTY_TUPLE wrapped in TUPLE1 again and again: a key whose hash would recurse
# once per level inside the interpreter.
def deep_key(levels):
    return "29" + " 85" * levels


DEEP_KEY_STREAMS = {
    "SETITEM": lambda k: "7d " + k + " 4e 73 2e",
    "DICT": lambda k: "28 " + k + " 4e 64 2e",
    "SETITEMS": lambda k: "7d 28 " + k + " 4e 75 2e",
    "ADDITEMS": lambda k: "8f 28 " + k + " 90 2e",
    "FROZENSET": lambda k: "28 " + k + " 91 2e",
}


@pytest.mark.parametrize("opcode", sorted(DEEP_KEY_STREAMS))
def test_a_key_nested_past_the_stack_is_refused_before_it_is_hashed(opcode):
    stream = DEEP_KEY_STREAMS[opcode]
    with pytest.raises(RecursionError, match="while hashing a nested tuple"):
        _korvex.loads(h(stream(deep_key(300000))))
    # a nested key within the limit is an ordinary key
    value = _korvex.loads(h(stream(deep_key(50))))
    key = ()
    for _ in range(50):
        key = (key,)
    assert key in value
