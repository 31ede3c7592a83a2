"""One stream, one result: opcodes read from a buffered frame and opcodes fetched a piece at a time agree.

The reader takes opcodes, their arguments and a memo store right after them
straight from its buffer when the bytes are there, and goes through its
refills otherwise. Each stream below is read from memory, from a file that
has no peek (every opcode and argument is its own read), from a file with
peek, and framed and unframed; the values, their types and the memo must
come out the same every way.
"""
import io

import pytest

from _korvex import Unpickler, UnpicklingError, loads


def h(s):
    return bytes.fromhex(s)


def short(text):
    """SHORT_BINUNICODE: 8c, 1-byte length, UTF-8."""
    data = text.encode("utf-8", "surrogatepass")
    return bytes([0x8C, len(data)]) + data


def binunicode(text):
    """BINUNICODE: 58, 4-byte little-endian length, UTF-8."""
    data = text.encode("utf-8", "surrogatepass")
    return b"X" + len(data).to_bytes(4, "little") + data


def frame(body):
    """FRAME: 95, 8-byte little-endian length, the body."""
    return b"\x95" + len(body).to_bytes(8, "little") + body


class NoPeek:
    """read and readline only: every refill is exactly one read(n)."""

    def __init__(self, data):
        self.f = io.BytesIO(data)

    def read(self, n):
        return self.f.read(n)

    def readline(self):
        return self.f.readline()


SOURCES = {
    "memory": None,
    "no-peek": NoPeek,
    "bytesio": io.BytesIO,
    "peek": lambda d: io.BufferedReader(io.BytesIO(d)),
    "peek-small-buffer": lambda d: io.BufferedReader(io.BytesIO(d), buffer_size=7),
}


FILES = [name for name in SOURCES if SOURCES[name] is not None]


def read_back(source, data):
    """(value, memo) read from data through the named source; no memo from memory."""
    make = SOURCES[source]
    if make is None:
        return loads(data), None
    u = Unpickler(make(data))
    value = u.load()
    return value, u.memo.copy()


def same(a, b):
    """Equal, with the same types all the way down (True is not 1, 'a' not b'a')."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


TEXTS = ["", "a", "ab", "abcdefg", "abcdefgh", "abcdefghi", "x" * 16, "y" * 255,
         "\u00e9", "\u00e9abcdefgh", "abcd\u00e9fgh", "abcdefgh\u00e9", "\u20ac", "\U0001f600", "\ud800",
         "a\x7f", "\x80"]


def text_list(texts, put):
    """EMPTY_LIST MEMOIZE MARK (text put)* APPENDS STOP, protocol 4 form."""
    body = h("5d 94 28") + b"".join(short(t) + put for t in texts) + h("65")
    return h("80 04") + body + h("2e"), body


def memo_of_list(value):
    return {0: value, **{i + 1: v for i, v in enumerate(value)}}


STREAMS = []


def stream(name, data, value, memo):
    STREAMS.append(pytest.param(data, value, memo, id=name))


_texts_stream, _texts_body = text_list(TEXTS, h("94"))
stream("short-text-memoize", _texts_stream, TEXTS, memo_of_list(TEXTS))
stream("short-text-memoize-framed", h("80 04") + frame(_texts_body + h("2e")), TEXTS, memo_of_list(TEXTS))
# The same texts stored with BINPUT at their own indices, as protocols 2 and 3 number them.
stream("short-text-binput", h("80 02 5d 71 00 28")
       + b"".join(short(t) + bytes([0x71, i + 1]) for i, t in enumerate(TEXTS)) + h("65 2e"),
       TEXTS, memo_of_list(TEXTS))
# LONG_BINPUT with indices far apart: the memo keys are what the stream says.
stream("short-text-long-binput", h("80 02 5d 72 00 00 00 00 28")
       + short("p") + h("72 e8 03 00 00") + short("q") + h("72 10 27 00 00") + h("65 2e"),
       ["p", "q"], {0: ["p", "q"], 1000: "p", 10000: "q"})

LONG_TEXTS = ["z" * 256, "z" * 257, "\u00e9" * 200, "a" * 300 + "\u00e9"]
stream("binunicode-binput", h("80 02 5d 71 00 28")
       + b"".join(binunicode(t) + bytes([0x71, i + 1]) for i, t in enumerate(LONG_TEXTS)) + h("65 2e"),
       LONG_TEXTS, memo_of_list(LONG_TEXTS))

# Records as the writer lays them out: MARK int str float None TUPLE MEMOIZE, and the small tuples.
stream("records", h("80 04 5d 94 28"
                    "28 4b 01 8c 01 61 94 47 3f f8 00 00 00 00 00 00 4e 74 94"
                    "4d 00 01 8c 00 94 86 94"
                    "4a ff ff ff ff 85 94"
                    "4e 4e 4e 87 94"
                    "65 2e"),
       [(1, "a", 1.5, None), (256, ""), (-1,), (None, None, None)],
       {0: [(1, "a", 1.5, None), (256, ""), (-1,), (None, None, None)], 1: "a", 2: (1, "a", 1.5, None),
        3: "", 4: (256, ""), 5: (-1,), 6: (None, None, None)})

# Nested lists, one item each: EMPTY_LIST MEMOIZE ... then APPEND per level.
stream("nested-append", h("80 04 5d 94 5d 94 5d 94 88 61 61 61 2e"), [[[True]]],
       {0: [[[True]]], 1: [[True]], 2: [True]})
# APPEND onto a list that already has room (APPENDS gave it some) keeps the order.
stream("append-after-appends", h("80 04 5d 94 28 4b 01 4b 02 65 28 4b 03 4b 04 65 4b 05 61 4b 06 61 2e"),
       [1, 2, 3, 4, 5, 6], {0: [1, 2, 3, 4, 5, 6]})
# A dict, its keys memoized, values of every fast kind.
stream("dict", h("80 04 7d 94 28 8c 01 61 94 4b 07 8c 01 62 94 89 8c 01 63 94 47 c0 00 00 00 00 00 00 00"
                 "8c 01 64 94 68 01 75 2e"),
       {"a": 7, "b": False, "c": -2.0, "d": "a"}, {0: {"a": 7, "b": False, "c": -2.0, "d": "a"},
                                                   1: "a", 2: "b", 3: "c", 4: "d"})
# A value fetched back from the memo is the same object.
stream("binget", h("80 04 5d 94 28 8c 02 68 69 94 68 01 6a 01 00 00 00 65 2e"), ["hi", "hi", "hi"],
       {0: ["hi", "hi", "hi"], 1: "hi"})
# Empty set and bytes take the memo store that follows them too.
stream("set-and-bytes", h("80 04 5d 94 28 8f 94 43 02 00 ff 94 42 03 00 00 00 61 62 63 94 65 2e"),
       [set(), b"\x00\xff", b"abc"], {0: [set(), b"\x00\xff", b"abc"], 1: set(), 2: b"\x00\xff", 3: b"abc"})
# The stack grows (8, 15, 22, ... slots) while values arrive: 300 values above one mark.
stream("many-values", h("80 04 28") + h("4b 05") * 100 + h("4e") * 100 + short("v") * 100 + h("74 2e"),
       tuple([5] * 100 + [None] * 100 + ["v"] * 100), {})


@pytest.mark.parametrize("source", list(SOURCES))
@pytest.mark.parametrize("data, value, memo", STREAMS)
@pytest.mark.leakcheck
def test_value_and_memo_agree_across_sources(source, data, value, memo):
    got, got_memo = read_back(source, data)
    assert same(got, value)
    if got_memo is not None:
        assert got_memo.keys() == memo.keys()
        assert all(same(got_memo[k], memo[k]) for k in memo)


@pytest.mark.parametrize("source", FILES)
def test_shared_objects_stay_shared(source):
    # BINGET hands back the memoized object itself, in and out of frames.
    value, memo = read_back(source, h("80 04") + frame(h("5d 94 28 8c 02 68 69 94 68 01 68 01 65"))
                            + h("68 01 85 2e"))
    assert value[0] is memo[1]
    assert all(item is memo[1] for item in memo[0])


@pytest.mark.parametrize("source", list(SOURCES))
def test_empty_and_one_character_texts_are_the_shared_objects(source):
    value, _ = read_back(source, h("80 04 5d 94 28 8c 00 94 8c 01 61 94 65 2e"))
    assert value[0] is str()
    assert value[1] is chr(0x61)


# The reader does not check frame ends. An instruction that starts with the
# last byte of a frame (a memo store right after the value it stores, an
# opcode whose argument follows) reads on from the file whatever the source.
@pytest.mark.parametrize(
    "data, value",
    [
        (h("80 04") + frame(h("5d 94 8c 02 68 69")) + h("94 61 2e"), ["hi"]),
        (h("80 04") + frame(h("5d 94 8c 02 68 69 71")) + h("05 61 2e"), ["hi"]),
        (h("80 04") + frame(h("5d 94 8c 02 68 69 72")) + h("05 00 00 00 61 2e"), ["hi"]),
        (h("80 04") + frame(h("5d 94 8c")) + h("02 68 69 94 61 2e"), ["hi"]),
        (h("80 04") + frame(h("5d 94 47")) + h("3f f0 00 00 00 00 00 00 61 2e"), [1.0]),
    ],
    ids=["memoize-after-frame", "binput-index-after-frame", "long-binput-index-after-frame",
         "text-after-frame", "binfloat-after-frame"],
)
@pytest.mark.parametrize("source", FILES)
def test_instruction_starting_at_a_frame_end(source, data, value):
    got, _ = read_back(source, data)
    assert same(got, value)


# When peek() holds everything that follows, nothing is dropped at a refill,
# so even an argument split by a frame end reads back. (A peek() that holds
# less falls back to read(), and then the format's rule applies.)
@pytest.mark.parametrize(
    "data, value",
    [
        (h("80 04") + frame(h("5d 94 8c 02 68 69 72 05")) + h("00 00 00 61 2e"), ["hi"]),
        (h("80 04") + frame(h("5d 94 8c 02 68")) + h("69 94 61 2e"), ["hi"]),
        (h("80 04") + frame(h("5d 94 58 02 00")) + h("00 00 68 69 94 61 2e"), ["hi"]),
        (h("80 04") + frame(h("5d 94 4a ff ff")) + h("ff 7f 61 2e"), [2147483647]),
        (h("80 04") + frame(h("5d 94 47 3f f0 00 00")) + h("00 00 00 00 61 2e"), [1.0]),
    ],
    ids=["long-binput-index-split", "text-split", "binunicode-length-split", "binint-split", "binfloat-split"],
)
@pytest.mark.parametrize("source", ["peek"])
def test_argument_split_by_a_frame_end_with_peek(source, data, value):
    got, _ = read_back(source, data)
    assert same(got, value)


BAD_UTF8 = "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte"


@pytest.mark.parametrize(
    "data",
    [h("8c 02 61 ff"), h("95 04 00 00 00 00 00 00 00 8c 02 61 ff"), h("58 02 00 00 00 61 ff")],
    ids=["short-text", "short-text-framed", "binunicode"],
)
@pytest.mark.parametrize("source", list(SOURCES))
@pytest.mark.leakcheck
def test_bad_utf8_reports_the_decoder_error_and_reads_on(source, data):
    make = SOURCES[source]
    if make is None:
        with pytest.raises(UnicodeDecodeError) as info:
            loads(data)
        assert str(info.value) == BAD_UTF8
        return
    u = Unpickler(make(data + h("80 02 4b 07 2e")))
    with pytest.raises(UnicodeDecodeError) as info:
        u.load()
    assert str(info.value) == BAD_UTF8
    # The text's bytes were consumed: the next stream starts right after them.
    assert u.load() == 7


@pytest.mark.parametrize(
    "stream, message",
    [
        ("80 04 95 02 00 00 00 00 00 00 00 28 94", "unexpected MARK found"),
        ("80 04 95 03 00 00 00 00 00 00 00 28 4e 86", "unexpected MARK found"),
        ("80 04 95 02 00 00 00 00 00 00 00 4e 87", "unpickling stack underflow"),
        ("80 04 95 04 00 00 00 00 00 00 00 5d 28 4e 61", "unexpected MARK found"),
        ("80 04 95 02 00 00 00 00 00 00 00 68 03", "Memo value not found at index 3"),
        ("80 04 95 05 00 00 00 00 00 00 00 6a 00 00 01 00", "Memo value not found at index 65536"),
        ("80 04 95 01 00 00 00 00 00 00 00 74", "could not find MARK"),
    ],
    ids=["memoize-at-mark", "tuple2-past-mark", "tuple3-underflow", "append-past-mark", "binget-missing",
         "long-binget-missing", "tuple-no-mark"],
)
@pytest.mark.parametrize("source", list(SOURCES))
@pytest.mark.leakcheck
def test_stack_and_memo_errors_inside_a_frame(source, stream, message):
    make = SOURCES[source]
    if make is None:
        with pytest.raises(UnpicklingError) as info:
            loads(h(stream))
        assert str(info.value) == message
        return
    u = Unpickler(make(h(stream) + h("80 02 4b 07 2e")))
    with pytest.raises(UnpicklingError) as info:
        u.load()
    assert str(info.value) == message
    assert u.load() == 7  # the failed opcode's bytes are behind the reader
