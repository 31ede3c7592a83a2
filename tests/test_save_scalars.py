"""Ints, floats, bytes, bytearrays, strs and PickleBuffer objects, byte for byte."""
import io
import sys

import pytest

import _korvex
from _korvex import PickleBuffer, Pickler, PicklingError


def h(s):
    return bytes.fromhex(s)


def frame(body):
    """A protocol 4/5 frame around `body`; frames under 4 bytes are not emitted."""
    if len(body) < 4:
        return body
    return b"\x95" + len(body).to_bytes(8, "little") + body


def dumps_nofix(obj, protocol):
    return _korvex.dumps(obj, protocol, fix_imports=False)


# ---------------------------------------------------------------- ints

@pytest.mark.parametrize(
    "value, body",
    [
        (0, "4b 00"),
        (255, "4b ff"),
        (256, "4d 00 01"),
        (65535, "4d ff ff"),
        (65536, "4a 00 00 01 00"),
        (-1, "4a ff ff ff ff"),
        (-129, "4a 7f ff ff ff"),
        (-256, "4a 00 ff ff ff"),
        (2147483647, "4a ff ff ff 7f"),
        (-2147483648, "4a 00 00 00 80"),
        # outside the 32-bit range: LONG1 with the two's-complement bytes
        (2147483648, "8a 05 00 00 00 80 00"),
        (-2147483649, "8a 05 ff ff ff 7f ff"),
        (2**63, "8a 09 00 00 00 00 00 00 00 80 00"),
        # the trailing ff only repeats the sign and is dropped
        (-(2**63), "8a 08 00 00 00 00 00 00 00 80"),
        (-(2**39), "8a 05 00 00 00 00 80"),
        (-(2**39) - 1, "8a 06 ff ff ff ff 7f ff"),  # top byte needed: 7f has no sign bit
    ],
    ids=lambda v: str(v) if isinstance(v, int) else None,
)
def test_int_protocol2(value, body):
    assert _korvex.dumps(value, 2) == h("80 02" + body + "2e")


@pytest.mark.parametrize(
    "value, expected",
    [
        (2**2032, h("8a ff") + bytes(254) + b"\x01"),  # 255 bytes: still LONG1
        (2**2039, h("8b 00 01 00 00") + bytes(254) + b"\x80\x00"),  # 256 bytes: LONG4
        (2**2048, h("8b 01 01 00 00") + bytes(256) + b"\x01"),
    ],
    ids=["long1-255", "long4-256", "long4-257"],
)
def test_int_long_length_forms(value, expected):
    assert _korvex.dumps(value, 3) == h("80 03") + expected + b"."


@pytest.mark.parametrize(
    "value, protocol, expected",
    [
        (42, 0, b"I42\n."),
        (-5, 0, b"I-5\n."),
        (2147483647, 0, b"I2147483647\n."),
        (-2147483648, 0, b"I-2147483648\n."),
        (2**40, 0, b"L1099511627776L\n."),
        (-(2**40), 0, b"L-1099511627776L\n."),
        (2147483648, 1, b"L2147483648L\n."),
        (300, 1, h("4d 2c 01 2e")),
        (True, 0, b"I01\n."),
        (False, 1, b"I00\n."),
        (True, 2, h("80 02 88 2e")),
        (False, 5, h("80 05 89 2e")),
    ],
    ids=lambda v: repr(v) if not isinstance(v, bytes) else None,
)
def test_int_text_and_bool_forms(value, protocol, expected):
    assert _korvex.dumps(value, protocol) == expected


def test_int_of_a_million_bytes():
    value = (1 << (8 * 1_000_000)) - 1  # 1000000 bytes of ff, plus a 00 sign byte
    out = _korvex.dumps(value, 2)
    assert out[:7] == h("80 02 8b") + (1_000_001).to_bytes(4, "little")
    assert out[7:-1] == b"\xff" * 1_000_000 + b"\x00"
    assert out[-1:] == b"."


def test_int_text_form_limited_by_the_interpreter():
    if not hasattr(sys, "set_int_max_str_digits"):
        pytest.skip("no digit limit in this interpreter")
    value = 10**5000
    with pytest.raises(ValueError):
        _korvex.dumps(value, 0)
    old = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        assert _korvex.dumps(value, 1) == b"L1" + b"0" * 5000 + b"L\n."
    finally:
        sys.set_int_max_str_digits(old)


def test_ints_are_never_memoized():
    big = 2**70
    body = "5d 71 00 28" + "8a 09 00 00 00 00 00 00 00 00 40" * 2 + "65"
    assert _korvex.dumps([big, big], 2) == h("80 02" + body + "2e")


# ---------------------------------------------------------------- floats

@pytest.mark.parametrize(
    "value, protocol, expected",
    [
        (1.0, 0, b"F1.0\n."),
        (1e16, 0, b"F1e+16\n."),
        (0.1, 0, b"F0.1\n."),
        (-0.0, 0, b"F-0.0\n."),
        (float("inf"), 0, b"Finf\n."),
        (float("-inf"), 0, b"F-inf\n."),
        (float("nan"), 0, b"Fnan\n."),
        (1.0, 1, h("47 3f f0 00 00 00 00 00 00 2e")),
        (-2.5, 2, h("80 02 47 c0 04 00 00 00 00 00 00 2e")),
    ],
    ids=["1.0-p0", "1e16-p0", "0.1-p0", "-0.0-p0", "inf-p0", "-inf-p0", "nan-p0", "1.0-p1", "-2.5-p2"],
)
def test_float_forms(value, protocol, expected):
    assert _korvex.dumps(value, protocol) == expected


# ---------------------------------------------------------------- bytes

@pytest.mark.parametrize(
    "value, protocol, expected",
    [
        (b"", 3, h("80 03 43 00 71 00 2e")),
        (b"ab", 3, h("80 03 43 02 61 62 71 00 2e")),
        (b"x" * 255, 3, h("80 03 43 ff") + b"x" * 255 + h("71 00 2e")),
        (b"x" * 256, 3, h("80 03 42 00 01 00 00") + b"x" * 256 + h("71 00 2e")),
        (b"ab", 4, h("80 04") + frame(h("43 02 61 62 94 2e"))),
        # no bytes opcode before protocol 3: bytes() and codecs.encode(str, 'latin1')
        (b"", 2, h("80 02 63") + b"builtins\nbytes\n" + h("71 00 29 52 71 01 2e")),
        (b"", 0, b"cbuiltins\nbytes\np0\n(tRp1\n."),
        (b"ab", 0, b"c_codecs\nencode\np0\n(Vab\np1\nVlatin1\np2\ntp3\nRp4\n."),
        (b"\xff", 2, h("80 02 63") + b"_codecs\nencode\n" + h("71 00 58 02 00 00 00 c3 bf 71 01 58 06 00 00 00")
         + b"latin1" + h("71 02 86 71 03 52 71 04 2e")),
    ],
    ids=["empty-p3", "ab-p3", "255-p3", "256-p3", "ab-p4", "empty-p2", "empty-p0", "ab-p0", "ff-p2"],
)
def test_bytes_forms(value, protocol, expected):
    assert dumps_nofix(value, protocol) == expected


@pytest.mark.parametrize(
    "protocol, expected",
    [
        (3, h("80 03 5d 71 00 28 43 01 78 71 01 68 01 65 2e")),
        # the reduce form memoizes the bytes object after its REDUCE
        (2, h("80 02 5d 71 00 28 63") + b"_codecs\nencode\n" + h("71 01 58 01 00 00 00 78 71 02 58 06 00 00 00")
         + b"latin1" + h("71 03 86 71 04 52 71 05 68 05 65 2e")),
    ],
    ids=["p3", "p2"],
)
def test_same_bytes_twice_is_fetched(protocol, expected):
    b = b"x"
    assert dumps_nofix([b, b], protocol) == expected


# ---------------------------------------------------------------- bytearray

@pytest.mark.parametrize(
    "value, protocol, expected",
    [
        (bytearray(), 5, h("80 05") + frame(h("96 00 00 00 00 00 00 00 00 94 2e"))),
        (bytearray(b"ab"), 5, h("80 05") + frame(h("96 02 00 00 00 00 00 00 00 61 62 94 2e"))),
        (bytearray(b"ab"), 4, h("80 04") + frame(
            h("8c 08") + b"builtins" + h("94 8c 09") + b"bytearray" + h("94 93 94 43 02 61 62 94 85 94 52 94 2e"))),
        (bytearray(), 2, h("80 02 63") + b"builtins\nbytearray\n" + h("71 00 29 52 71 01 2e")),
        (bytearray(b"ab"), 3, h("80 03 63") + b"builtins\nbytearray\n" + h("71 00 43 02 61 62 71 01 85 71 02 52 71 03 2e")),
    ],
    ids=["empty-p5", "ab-p5", "ab-p4", "empty-p2", "ab-p3"],
)
def test_bytearray_forms(value, protocol, expected):
    assert dumps_nofix(value, protocol) == expected


# ---------------------------------------------------------------- str

@pytest.mark.parametrize(
    "value, protocol, expected",
    [
        ("a", 4, h("80 04") + frame(h("8c 01 61 94 2e"))),
        ("a", 3, h("80 03 58 01 00 00 00 61 71 00 2e")),
        ("a", 1, h("58 01 00 00 00 61 71 00 2e")),
        ("x" * 255, 4, h("80 04") + frame(h("8c ff") + b"x" * 255 + h("94 2e"))),
        ("x" * 255, 3, h("80 03 58 ff 00 00 00") + b"x" * 255 + h("71 00 2e")),
        ("x" * 256, 4, h("80 04") + frame(h("58 00 01 00 00") + b"x" * 256 + h("94 2e"))),
        ("\u20ac", 3, h("80 03 58 03 00 00 00 e2 82 ac 71 00 2e")),
        # lone surrogates travel in their surrogatepass UTF-8 form
        ("\ud800", 3, h("80 03 58 03 00 00 00 ed a0 80 71 00 2e")),
        ("a\udfffb", 4, h("80 04") + frame(h("8c 05 61 ed bf bf 62 94 2e"))),
    ],
    ids=["a-p4", "a-p3", "a-p1", "255-p4", "255-p3", "256-p4", "euro-p3", "surrogate-p3", "surrogate-p4"],
)
def test_str_binary_forms(value, protocol, expected):
    assert _korvex.dumps(value, protocol) == expected


@pytest.mark.parametrize(
    "value, line",
    [
        ("abc", b"abc"),
        ("a\\b\nc", b"a\\u005cb\\u000ac"),
        ("\x00\r\x1a", b"\\u0000\\u000d\\u001a"),
        ("\x7f\xe9\xff", b"\x7f\xe9\xff"),
        ("\u0100\u20ac\uffff", b"\\u0100\\u20ac\\uffff"),
        ("\U0001f600", b"\\U0001f600"),
        ("\ud800", b"\\ud800"),
        ("", b""),
    ],
    ids=["plain", "backslash-newline", "nul-cr-sub", "latin1-raw", "bmp", "astral", "surrogate", "empty"],
)
def test_str_protocol0_escapes(value, line):
    assert _korvex.dumps(value, 0) == b"V" + line + b"\np0\n."


def test_str_memoized_and_fetched():
    s = "shared"
    assert _korvex.dumps([s, s], 0) == b"(lp0\nVshared\np1\nag1\na."
    assert _korvex.dumps((s, s), 2) == h("80 02 58 06 00 00 00") + b"shared" + h("71 00 68 00 86 71 01 2e")


def test_str_escape_grows_from_short_to_long():
    # every character needs an escape: the output is several times the input
    value = "\n" * 1000 + "\U0010ffff" * 1000
    assert _korvex.dumps(value, 0) == b"V" + b"\\u000a" * 1000 + b"\\U0010ffff" * 1000 + b"\np0\n."


# ---------------------------------------------------------------- PickleBuffer

def dump_with(obj, protocol=5, buffer_callback=None):
    f = io.BytesIO()
    Pickler(f, protocol, buffer_callback=buffer_callback).dump(obj)
    return f.getvalue()


@pytest.mark.parametrize(
    "make, callback_result, body",
    [
        (lambda: PickleBuffer(b"ab"), None, "43 02 61 62 94 2e"),
        (lambda: PickleBuffer(bytearray(b"ab")), None, "96 02 00 00 00 00 00 00 00 61 62 94 2e"),
        (lambda: PickleBuffer(b"ab"), True, "43 02 61 62 94 2e"),
        (lambda: PickleBuffer(bytearray(b"ab")), 1, "96 02 00 00 00 00 00 00 00 61 62 94 2e"),
        (lambda: PickleBuffer(bytearray(b"ab")), False, "97 2e"),
        (lambda: PickleBuffer(b"ab"), 0, "97 98 2e"),
        (lambda: PickleBuffer(memoryview(b"abcd").cast("B", (2, 2))), None, "43 04 61 62 63 64 94 2e"),
    ],
    ids=["ro-inband", "rw-inband", "ro-cb-true", "rw-cb-true", "rw-out-of-band", "ro-out-of-band", "2d-contiguous"],
)
def test_picklebuffer_forms(make, callback_result, body):
    callback = None if callback_result is None else (lambda buf: callback_result)
    assert dump_with(make(), 5, callback) == h("80 05") + frame(h(body))


def test_picklebuffer_large_inband_goes_to_write_as_the_buffer_itself():
    buf = PickleBuffer(b"z" * 100000)
    calls = []

    class File:
        def write(self, data):
            calls.append(data)

    Pickler(File(), 5).dump(buf)
    assert [c if c is buf else bytes(c) for c in calls] == [h("80 05 42 a0 86 01 00"), buf, h("94 2e")]


def test_out_of_band_buffer_is_not_memoized():
    seen = []
    buf = PickleBuffer(b"ab")

    def callback(b):
        seen.append(b)
        return False

    assert dump_with([buf, buf], 5, callback) == h("80 05") + frame(h("5d 94 28 97 98 97 98 65 2e"))
    assert seen == [buf, buf]


def test_inband_buffer_is_memoized():
    buf = PickleBuffer(b"ab")
    assert dump_with([buf, buf], 5) == h("80 05") + frame(h("5d 94 28 43 02 61 62 94 68 01 65 2e"))


@pytest.mark.leakcheck
@pytest.mark.parametrize(
    "protocol, make, message",
    [
        (4, lambda: PickleBuffer(b"ab"), "PickleBuffer can only pickled with protocol >= 5"),
        (0, lambda: PickleBuffer(b"ab"), "PickleBuffer can only pickled with protocol >= 5"),
        (5, lambda: PickleBuffer(memoryview(b"abcd")[::2]),
         "PickleBuffer can not be pickled when pointing to a non-contiguous buffer"),
    ],
    ids=["p4", "p0", "non-contiguous"],
)
def test_picklebuffer_errors(protocol, make, message):
    f = io.BytesIO()
    p = Pickler(f, protocol)
    with pytest.raises(PicklingError) as info:
        p.dump(make())
    assert str(info.value) == message
    f.seek(0)
    f.truncate()
    p.dump(None)
    assert f.getvalue()[-2:] == h("4e 2e")


@pytest.mark.leakcheck
def test_released_picklebuffer_fails_cleanly():
    buf = PickleBuffer(b"ab")
    buf.release()
    with pytest.raises(ValueError):
        dump_with(buf)


@pytest.mark.leakcheck
@pytest.mark.parametrize("keep_in_band", [True, False], ids=["in-band", "out-of-band"])
def test_callback_that_releases_the_buffer(keep_in_band):
    data = bytearray(b"abc" * 1000)
    buf = PickleBuffer(data)

    def callback(b):
        b.release()
        data.extend(b"x" * 100000)  # the exporter is free to reallocate now
        return keep_in_band

    f = io.BytesIO()
    p = Pickler(f, 5, buffer_callback=callback)
    if keep_in_band:
        # the view is taken again after the callback, and it is gone
        with pytest.raises(ValueError):
            p.dump(buf)
        f.seek(0)
        f.truncate()
        p.dump(1)
        assert f.getvalue() == h("80 05 4b 01 2e")
    else:
        p.dump(buf)
        assert f.getvalue() == h("80 05 97 2e")


@pytest.mark.leakcheck
def test_callback_error_propagates_and_pickler_stays_usable():
    def callback(b):
        raise KeyError("cb")

    f = io.BytesIO()
    p = Pickler(f, 5, buffer_callback=callback)
    with pytest.raises(KeyError):
        p.dump(PickleBuffer(b"ab"))

    class Falsy:
        def __bool__(self):
            raise ZeroDivisionError

    p2 = Pickler(io.BytesIO(), 5, buffer_callback=lambda b: Falsy())
    with pytest.raises(ZeroDivisionError):
        p2.dump(PickleBuffer(b"ab"))
