"""Frames at protocols 4 and 5, flushing to the file, and large payloads."""
import io

import pytest

import _korvex
from _korvex import Pickler


def h(s):
    return bytes.fromhex(s)


def u8(n):
    return n.to_bytes(8, "little")


class Recorder:
    def __init__(self):
        self.calls = []

    def write(self, data):
        self.calls.append(data)


@pytest.mark.parametrize(
    "obj, protocol, expected",
    [
        # the frame of NONE STOP is under 4 bytes and leaves no trace
        (None, 4, "80 04 4e 2e"),
        # SHORT_BINBYTES 2 'ab', MEMOIZE, STOP: a frame of 6 bytes
        (b"ab", 4, "80 04 95" + u8(6).hex() + "43 02 61 62 94 2e"),
        (b"ab", 5, "80 05 95" + u8(6).hex() + "43 02 61 62 94 2e"),
        (b"ab", -1, "80 05 95" + u8(6).hex() + "43 02 61 62 94 2e"),
        # protocols 2 and 3 never frame; BINPUT 0 instead of MEMOIZE
        (b"ab", 3, "80 03 43 02 61 62 71 00 2e"),
    ],
)
def test_small_frames(obj, protocol, expected):
    assert _korvex.dumps(obj, protocol) == h(expected)


@pytest.mark.leakcheck
def test_payload_of_65536_bypasses_buffer():
    data = b"x" * 65536
    header = h("80 04 42 00 00 01 00")  # PROTO 4, BINBYTES with a 4-byte length
    assert _korvex.dumps(data) == header + data + h("94 2e")
    rec = Recorder()
    _korvex.dump(data, rec)
    assert [bytes(c) for c in rec.calls] == [header, data, h("94 2e")]
    assert rec.calls[1] is data  # the caller's own object, not a copy
    rec = Recorder()
    Pickler(rec, 4).dump(data)
    assert rec.calls[1] is data


def test_payload_of_65535_is_framed():
    data = b"y" * 65535
    frame = h("42 ff ff 00 00") + data + h("94 2e")
    assert _korvex.dumps(data) == h("80 04 95") + u8(len(frame)) + frame
    rec = Recorder()
    _korvex.dump(data, rec)
    assert b"".join(rec.calls) == _korvex.dumps(data)
    assert len(rec.calls) == 1


def test_large_payload_goes_straight_to_file_without_framing():
    data = b"z" * 70000
    rec = Recorder()
    _korvex.dump(data, rec, 3)
    assert [bytes(c) for c in rec.calls] == [h("80 03 42 70 11 01 00"), data, h("71 00 2e")]
    assert rec.calls[1] is data


def parse_chunks(chunks):
    """Each chunk but the last must end exactly at the end of a frame of at least 65536 bytes."""
    for i, chunk in enumerate(chunks[:-1]):
        pos = 2 if i == 0 else 0
        assert chunk[pos] == 0x95
        length = int.from_bytes(chunk[pos + 1:pos + 9], "little")
        assert length >= 65536
        assert len(chunk) == pos + 9 + length
    assert chunks[-1].endswith(b".")


@pytest.mark.parametrize("protocol", [4, 5])
def test_many_small_objects_flush_whole_frames(protocol):
    obj = [str(i) for i in range(60000)]
    rec = Recorder()
    _korvex.dump(obj, rec, protocol)
    chunks = [bytes(c) for c in rec.calls]
    assert len(chunks) > 2
    parse_chunks(chunks)
    assert b"".join(chunks) == _korvex.dumps(obj, protocol)
