"""Stream-control, number, string and out-of-band buffer opcodes read by loads."""
import math

import pytest

import _korvex
from _korvex import UnpicklingError, loads


def h(s):
    return bytes.fromhex(s)


def line(text):
    return text.encode("latin-1").hex() + " 0a"


VALUES = [
    ("none", "4e 2e", None),
    ("proto5-none", "80 05 4e 2e", None),
    ("proto-repeated-last-wins", "80 05 80 00 4e 2e", None),
    ("newtrue", "88 2e", True),
    ("newfalse", "89 2e", False),
    ("frame-2", "80 04 95 02 00 00 00 00 00 00 00 4e 2e", None),
    ("frame-0", "95 00 00 00 00 00 00 00 00 4e 2e", None),
    ("binint1", "4b 01 2e", 1),
    ("binint1-255", "4b ff 2e", 255),
    ("binint2-unsigned", "4d ff ff 2e", 65535),
    ("binint-signed", "4a ff ff ff ff 2e", -1),
    ("binint-min", "4a 00 00 00 80 2e", -(2**31)),
    ("binint-le", "4a 01 02 03 04 2e", 0x04030201),
    ("long1-minus-one", "8a 01 ff 2e", -1),
    ("long1-zero", "8a 00 2e", 0),
    ("long1-255", "8a 02 ff 00 2e", 255),
    ("long1-2**64", "8a 09 00 00 00 00 00 00 00 00 01 2e", 2**64),
    ("long4-zero", "8b 00 00 00 00 2e", 0),
    ("long4-minus-2**63", "8b 08 00 00 00 00 00 00 00 00 00 00 80 2e", -(2**63)),
    ("binfloat-one", "47 3f f0 00 00 00 00 00 00 2e", 1.0),
    ("binfloat-minus-two", "47 c0 00 00 00 00 00 00 00 2e", -2.0),
    ("int-01-true", "49 " + line("01") + " 2e", True),
    ("int-00-false", "49 " + line("00") + " 2e", False),
    ("int-plus1-true", "49 " + line("+1") + " 2e", True),
    ("int-minus0-false", "49 " + line("-0") + " 2e", False),
    ("int-1", "49 " + line("1") + " 2e", 1),
    ("int-0", "49 " + line("0") + " 2e", 0),
    ("int-000", "49 " + line("000") + " 2e", 0),
    ("int-minus1", "49 " + line("-1") + " 2e", -1),
    ("int-octal", "49 " + line("010") + " 2e", 8),
    ("int-hex", "49 " + line("0x10") + " 2e", 16),
    ("int-20-digits", "49 " + line("12345678901234567890") + " 2e", 12345678901234567890),
    ("int-leading-space", "49 " + line(" 7") + " 2e", 7),
    ("long-L", "4c " + line("5L") + " 2e", 5),
    ("long-plain", "4c " + line("5") + " 2e", 5),
    ("long-big-negative", "4c " + line("-123456789012345678901234567890L") + " 2e",
     -123456789012345678901234567890),
    ("float-text", "46 " + line("1.5") + " 2e", 1.5),
    ("float-exp", "46 " + line("-2.5e-3") + " 2e", -2.5e-3),
    ("float-inf", "46 " + line("inf") + " 2e", math.inf),
    ("short-binbytes", "43 03 61 62 63 2e", b"abc"),
    ("short-binbytes-empty", "43 00 2e", b""),
    ("binbytes", "42 02 00 00 00 00 ff 2e", b"\x00\xff"),
    ("binbytes8", "8e 01 00 00 00 00 00 00 00 7a 2e", b"z"),
    ("bytearray8", "96 02 00 00 00 00 00 00 00 61 62 2e", bytearray(b"ab")),
    ("short-binunicode", "8c 02 c3 a9 2e", "\u00e9"),
    ("binunicode", "58 04 00 00 00 f0 9f 98 80 2e", "\U0001f600"),
    ("binunicode8", "8d 01 00 00 00 00 00 00 00 78 2e", "x"),
    ("binunicode-surrogatepass", "58 03 00 00 00 ed a0 80 2e", "\ud800"),
    ("unicode-raw", "56 " + line("a\u00e9") + " 2e", "a\u00e9"),
    ("unicode-escapes", "56 " + line("\\u20ac\\U0001f600\\u000a") + " 2e", "\u20ac\U0001f600\n"),
    ("unicode-empty", "56 0a 2e", ""),
    ("string-single", "53 " + line("'abc'") + " 2e", "abc"),
    ("string-double", "53 " + line('"abc"') + " 2e", "abc"),
    ("string-empty", "53 " + line("''") + " 2e", ""),
    ("string-escapes", "53 " + line("'a\\x41\\n'") + " 2e", "aA\n"),
    ("short-binstring", "55 02 68 69 2e", "hi"),
    ("binstring", "54 02 00 00 00 68 69 2e", "hi"),
    ("bytes-after-stop-ignored", "4e 2e ff ff 00", None),
]


@pytest.mark.parametrize("stream, expected", [v[1:] for v in VALUES], ids=[v[0] for v in VALUES])
def test_scalar_values(stream, expected):
    result = loads(h(stream))
    assert type(result) is type(expected)
    assert result == expected


@pytest.mark.parametrize(
    "stream, encoding, errors, expected",
    [
        ("55 02 68 69 2e", "bytes", "strict", b"hi"),
        ("54 01 00 00 00 e9 2e", "latin-1", "strict", "\u00e9"),
        ("55 01 e9 2e", "ascii", "replace", "\ufffd"),
        ("53 " + line("'\\xe9'") + " 2e", "bytes", "strict", b"\xe9"),
        ("53 " + line("'\\xe9'") + " 2e", "latin-1", "strict", "\u00e9"),
        ("55 02 c3 a9 2e", "utf-8", "strict", "\u00e9"),
    ],
    ids=["short-binstring-bytes", "binstring-latin1", "ascii-replace", "string-bytes", "string-latin1",
         "utf8"],
)
def test_eight_bit_strings_follow_encoding(stream, encoding, errors, expected):
    assert loads(h(stream), encoding=encoding, errors=errors) == expected


def test_eight_bit_string_decode_error_propagates():
    with pytest.raises(UnicodeDecodeError):
        loads(h("55 01 e9 2e"))


@pytest.mark.parametrize(
    "stream, exc, message",
    [
        ("80 06 4e 2e", ValueError, "unsupported pickle protocol: 6"),
        ("80 ff", ValueError, "unsupported pickle protocol: 255"),
        ("95 00 00 00 00 00 00 00 80", OverflowError,
         "FRAME length exceeds system's maximum of 9223372036854775807 bytes"),
        ("95 10 00 00 00 00 00 00 00 4e 2e", UnpicklingError, "pickle data was truncated"),
        ("49 " + line("1.5") + " 2e", ValueError, "could not convert string to int"),
        ("49 " + line("12345678901234567890x") + " 2e", ValueError, "could not convert string to int"),
        ("49 0a 2e", UnpicklingError, "pickle data was truncated"),
        ("4c 0a 2e", UnpicklingError, "pickle data was truncated"),
        ("46 0a 2e", UnpicklingError, "pickle data was truncated"),
        ("46 " + line("1.5x") + " 2e", ValueError, "could not convert string to float"),
        ("8b ff ff ff ff", UnpicklingError, "LONG pickle has negative byte count"),
        ("53 " + line("'abc") + " 2e", UnpicklingError, "the STRING opcode argument must be quoted"),
        ("53 " + line("abc") + " 2e", UnpicklingError, "the STRING opcode argument must be quoted"),
        ("53 " + line("'abc\"") + " 2e", UnpicklingError, "the STRING opcode argument must be quoted"),
        ("53 " + line("'") + " 2e", UnpicklingError, "the STRING opcode argument must be quoted"),
        ("53 0a 2e", UnpicklingError, "the STRING opcode argument must be quoted"),
        ("54 00 00 00 80 61", UnpicklingError, "pickle data was truncated"),
        ("8e 00 00 00 00 00 00 00 80", OverflowError,
         "BINBYTES exceeds system's maximum size of 9223372036854775807 bytes"),
        ("96 ff ff ff ff ff ff ff ff", OverflowError,
         "BYTEARRAY8 exceeds system's maximum size of 9223372036854775807 bytes"),
        ("8d 00 00 00 00 00 00 00 80", OverflowError,
         "BINUNICODE exceeds system's maximum size of 9223372036854775807 bytes"),
        ("8e ff ff ff ff ff ff ff 7f", UnpicklingError, "read would overflow (invalid bytecode)"),
        ("95 ff ff ff ff ff ff ff 7f", UnpicklingError, "read would overflow (invalid bytecode)"),
        ("97 2e", UnpicklingError,
         "pickle stream refers to out-of-band data but no *buffers* argument was given"),
        ("98 2e", UnpicklingError, "unpickling stack underflow"),
        ("28 98", UnpicklingError, "unexpected MARK found"),
    ],
    ids=["proto-6", "proto-255", "frame-top-bit", "frame-beyond-data", "int-float-text", "int-big-junk",
         "int-empty", "long-empty", "float-empty", "float-junk", "long4-negative", "string-open-quote",
         "string-unquoted", "string-mismatched", "string-one-quote", "string-empty-line",
         "binstring-2**31", "binbytes8-top-bit", "bytearray8-top-bit", "binunicode8-top-bit",
         "binbytes8-overflow", "frame-overflow",
         "next-buffer-none", "readonly-empty", "readonly-after-mark"],
)
@pytest.mark.leakcheck
def test_scalar_errors(stream, exc, message):
    with pytest.raises(exc) as info:
        loads(h(stream))
    assert type(info.value) is exc
    assert str(info.value) == message


@pytest.mark.parametrize(
    "stream, exc",
    [
        ("4c " + line("12x") + " 2e", ValueError),
        ("46 " + line("1e999") + " 2e", OverflowError),
        ("46 " + line("abc") + " 2e", ValueError),
        ("53 " + line("'\\x4'") + " 2e", ValueError),
        ("58 01 00 00 00 ff 2e", UnicodeDecodeError),
        ("56 " + line("\\u12") + " 2e", UnicodeDecodeError),
    ],
    ids=["long-junk", "float-overflow", "float-words", "string-bad-escape", "binunicode-bad-utf8",
         "unicode-short-escape"],
)
def test_interpreter_conversion_errors_propagate(stream, exc):
    with pytest.raises(exc):
        loads(h(stream))


@pytest.mark.parametrize(
    "stream",
    ["8e ff ff ff ff ff ff ff 0f", "42 ff ff ff ff", "96 ff ff ff ff ff ff ff 0f", "8d ff ff ff ff ff ff ff 0f",
     "54 ff ff ff ff", "8b ff ff ff 7f", "95 ff ff ff ff ff ff ff 0f"],
    ids=["binbytes8", "binbytes", "bytearray8", "binunicode8", "binstring", "long4", "frame"],
)
@pytest.mark.leakcheck
def test_huge_declared_length_in_memory_is_truncation(stream):
    # The claimed length is far beyond any memory; nothing is allocated for it.
    with pytest.raises(UnpicklingError) as info:
        loads(h(stream) + b"abc")
    assert str(info.value) == "pickle data was truncated"


class TestOutOfBand:
    def test_next_buffer_pushes_the_object_itself(self):
        b = bytearray(b"xyz")
        assert loads(h("97 2e"), buffers=[b]) is b

    def test_buffers_none_means_absent(self):
        with pytest.raises(UnpicklingError, match=r"no \*buffers\* argument"):
            loads(h("97 2e"), buffers=None)

    @pytest.mark.parametrize("stream, buffers", [("97 97 2e", [b"a"]), ("97 2e", ())], ids=["two-of-one", "empty"])
    def test_not_enough_buffers(self, stream, buffers):
        with pytest.raises(UnpicklingError) as info:
            loads(h(stream), buffers=buffers)
        assert str(info.value) == "not enough out-of-band buffers"

    def test_iterator_error_propagates(self):
        def gen():
            raise KeyError("boom")
            yield

        with pytest.raises(KeyError):
            loads(h("97 2e"), buffers=gen())

    def test_readonly_on_bytes_keeps_the_object(self):
        b = b"abc"
        assert loads(h("97 98 2e"), buffers=[b]) is b

    def test_readonly_on_bytearray_gives_readonly_view(self):
        b = bytearray(b"abc")
        view = loads(h("97 98 2e"), buffers=[b])
        assert isinstance(view, memoryview) and view.readonly and view.obj is b
        assert bytes(view) == b"abc"

    def test_readonly_on_non_buffer_fails(self):
        with pytest.raises(TypeError):
            loads(h("97 98 2e"), buffers=[object()])


def test_pickle_buffer_round_trips_through_buffers():
    buf = _korvex.PickleBuffer(bytearray(b"data"))
    assert loads(h("97 2e"), buffers=iter([buf])) is buf
