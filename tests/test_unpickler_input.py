"""Reading from files: peek, read, readline and readinto paths, positions and misbehaving files."""
import io

import pytest

from _korvex import Unpickler, UnpicklingError, load

MiB = 1 << 20


def h(s):
    return bytes.fromhex(s)


class ReadOnly:
    """read and readline only; records every call."""

    def __init__(self, data):
        self.f = io.BytesIO(data)
        self.calls = []

    def read(self, n):
        self.calls.append(("read", n))
        return self.f.read(n)

    def readline(self):
        self.calls.append(("readline",))
        return self.f.readline()

    def tell(self):
        return self.f.tell()


class WithReadinto(ReadOnly):
    def readinto(self, b):
        self.calls.append(("readinto", len(b)))
        return self.f.readinto(b)


class WithPeek(ReadOnly):
    def __init__(self, data, peek_size=None):
        super().__init__(data)
        self.peek_size = peek_size

    def peek(self, n):
        self.calls.append(("peek", n))
        pos = self.f.tell()
        data = self.f.read(self.peek_size or n)
        self.f.seek(pos)
        return data


TWO = h("80 04 95 05 00 00 00 00 00 00 00 8c 01 61 94 2e") + h("80 04 4b 07 2e") + b"tail"


@pytest.mark.parametrize(
    "make",
    [ReadOnly, WithReadinto, WithPeek, lambda d: io.BufferedReader(io.BytesIO(d))],
    ids=["read-only", "readinto", "peek", "buffered-reader"],
)
def test_back_to_back_streams_leave_file_after_stop(make):
    f = make(TWO)
    u = Unpickler(f)
    assert u.load() == "a"
    assert f.tell() == 16
    assert u.load() == 7
    assert f.tell() == 21
    assert f.read(4) == b"tail"


@pytest.mark.parametrize("make", [ReadOnly, WithPeek], ids=["read-only", "peek"])
def test_module_load_positions_file(make):
    f = make(TWO)
    assert load(f) == "a"
    assert f.tell() == 16
    assert load(f) == 7


def test_read_only_file_reads_exactly_what_is_needed():
    f = ReadOnly(h("80 02 4b 05 2e"))
    assert Unpickler(f).load() == 5
    assert f.calls == [("read", 1)] * 5


def test_frame_fetched_in_one_read():
    f = ReadOnly(h("95 04 00 00 00 00 00 00 00 4b 05 4e 2e"))
    Unpickler(f).load()
    assert ("read", 4) in f.calls and len(f.calls) == 3


def test_peek_not_implemented_switches_peeking_off():
    class NoPeek(ReadOnly):
        def peek(self, n):
            self.calls.append(("peek", n))
            raise NotImplementedError

    f = NoPeek(h("4b 01 4b 02 86 2e"))
    assert Unpickler(f).load() == (1, 2)
    assert [c for c in f.calls if c[0] == "peek"] == [("peek", 131072)]


def test_short_peek_falls_back_to_read():
    f = WithPeek(h("95 08 00 00 00 00 00 00 00 4b 01 4b 02 86 4e 30 2e"), peek_size=3)
    assert Unpickler(f).load() == (1, 2)
    assert ("read", 8) in f.calls


def test_peeked_bytes_are_consumed_after_stop_only():
    f = WithPeek(h("4b 01 2e 4b 02 2e"))
    u = Unpickler(f)
    assert u.load() == 1
    assert f.tell() == 3
    assert ("read", 3) in f.calls


def test_text_lines_through_readline():
    f = ReadOnly(b"I12\nL34L\n\x86.")
    assert Unpickler(f).load() == (12, 34)
    assert f.calls.count(("readline",)) == 2


def test_line_split_by_peek_is_joined_by_file():
    # the peek window ends inside the line; readline() returns it whole
    f = WithPeek(b"I1234\n.", peek_size=3)
    assert Unpickler(f).load() == 1234


@pytest.mark.parametrize(
    "readline_result",
    [b"", b"12", b"\n"[:0]],
    ids=["empty", "no-newline", "empty-slice"],
)
def test_bad_readline_results(readline_result):
    class F(ReadOnly):
        def readline(self):
            return readline_result

    with pytest.raises(UnpicklingError) as info:
        Unpickler(F(b"I")).load()
    assert str(info.value) == "pickle data was truncated"


class TestPayloads:
    @pytest.mark.parametrize("make", [ReadOnly, WithReadinto, WithPeek], ids=["read", "readinto", "peek"])
    @pytest.mark.parametrize("size", [10, 200000, 3 * MiB + 5], ids=["small", "large", "chunked"])
    @pytest.mark.leakcheck
    def test_bytes_payloads_read_back_identically(self, make, size):
        payload = bytes(range(256)) * (size // 256) + b"z" * (size % 256)
        data = h("8e") + size.to_bytes(8, "little") + payload + h("2e")
        f = make(data)
        assert Unpickler(f).load() == payload
        assert f.tell() == len(data)

    @pytest.mark.parametrize("make", [ReadOnly, WithReadinto], ids=["read", "readinto"])
    def test_bytearray_payload(self, make):
        size = 2 * MiB + 1
        data = h("96") + size.to_bytes(8, "little") + b"q" * size + h("2e")
        result = Unpickler(make(data)).load()
        assert type(result) is bytearray and result == b"q" * size

    @pytest.mark.parametrize("op", ["8d", "54"], ids=["binunicode8", "binstring"])
    def test_large_text_payload_from_file(self, op):
        size = 2 * MiB + 3
        width = 8 if op == "8d" else 4
        data = h(op) + size.to_bytes(width, "little") + b"t" * size + h("2e")
        f = ReadOnly(data)
        assert Unpickler(f).load() == "t" * size
        assert max(c[1] for c in f.calls if c[0] == "read") <= 2 * MiB

    def test_large_frame_without_peek(self):
        body = h("8e") + (3 * MiB).to_bytes(8, "little") + b"f" * (3 * MiB) + h("2e")
        data = h("80 04 95") + len(body).to_bytes(8, "little") + body
        f = ReadOnly(data)
        assert Unpickler(f).load() == b"f" * (3 * MiB)
        assert max(c[1] for c in f.calls if c[0] == "read") <= 2 * MiB

    @pytest.mark.parametrize(
        "op, width",
        [("8e", 8), ("42", 4), ("96", 8), ("8d", 8), ("58", 4), ("54", 4), ("8b", 4), ("95", 8)],
        ids=["binbytes8", "binbytes", "bytearray8", "binunicode8", "binunicode", "binstring", "long4", "frame"],
    )
    @pytest.mark.parametrize("make", [ReadOnly, WithReadinto], ids=["read", "readinto"])
    @pytest.mark.leakcheck
    def test_huge_declared_length_is_not_trusted(self, op, width, make):
        claimed = 2**31 - 1 if width == 4 else 2**62
        f = make(h(op) + claimed.to_bytes(width, "little") + b"only a few bytes")
        with pytest.raises(UnpicklingError) as info:
            Unpickler(f).load()
        assert str(info.value) == "pickle data was truncated"
        sizes = [c[1] for c in f.calls if c[0] in ("read", "readinto")]
        assert max(sizes) <= MiB


class TestMisbehavingFiles:
    def run(self, f, data="8e 05 00 00 00 00 00 00 00 61 62 63 64 65 2e"):
        return Unpickler(f).load()

    def test_read_returning_str_for_payload(self):
        class F(ReadOnly):
            def read(self, n):
                data = super().read(n)
                return data.decode("latin-1") if n == 5 else data

        with pytest.raises(ValueError) as info:
            Unpickler(F(h("43 05 61 62 63 64 65 2e"))).load()
        assert str(info.value) == "read() returned non-bytes object (<class 'str'>)"

    def test_read_returning_str_for_opcode(self):
        class F(ReadOnly):
            def read(self, n):
                return "N"

        with pytest.raises(TypeError):
            Unpickler(F(b"")).load()

    def test_read_returning_too_much_for_payload(self):
        class F(ReadOnly):
            def read(self, n):
                data = super().read(n)
                return data + b"extra" if n == 5 else data

        with pytest.raises(ValueError) as info:
            Unpickler(F(h("43 05 61 62 63 64 65 2e"))).load()
        assert str(info.value) == "read() returned 10 bytes, more than the 5 requested"

    def test_read_returning_more_for_opcodes_is_used_as_input(self):
        class F(ReadOnly):
            def read(self, n):
                return self.f.read(n + 1)

        assert Unpickler(F(h("4b 01 4b 02 86 2e"))).load() == (1, 2)

    @pytest.mark.parametrize(
        "result, exc, message",
        [
            (-1, ValueError, "readinto() returned negative size"),
            (2, UnpicklingError, "pickle data was truncated"),
            (99, ValueError, "readinto() returned 99, more than the 5 bytes it was given"),
            ("x", TypeError, None),
        ],
        ids=["negative", "short", "too-much", "not-int"],
    )
    @pytest.mark.leakcheck
    def test_readinto_results(self, result, exc, message):
        class F(ReadOnly):
            def readinto(self, b):
                return result

        with pytest.raises(exc) as info:
            Unpickler(F(h("43 05 61 62 63 64 65 2e"))).load()
        if message is not None:
            assert str(info.value) == message

    def test_readinto_view_is_released_after_the_call(self):
        kept = []

        class F(WithReadinto):
            def readinto(self, b):
                kept.append(b)
                kept.append(b.obj)  # the object behind the view
                return super().readinto(b)

        assert Unpickler(F(h("43 05 61 62 63 64 65 2e"))).load() == b"abcde"
        with pytest.raises(ValueError):
            kept[0][0] = 0
        with pytest.raises(BufferError):
            memoryview(kept[1])

    @pytest.mark.parametrize("how", ["slice", "memoryview"])
    @pytest.mark.leakcheck
    def test_readinto_keeping_a_derived_view_fails_the_read(self, how):
        kept = []

        class F(WithReadinto):
            def readinto(self, b):
                n = super().readinto(b)
                kept.append(b[:] if how == "slice" else memoryview(b))
                return n

        with pytest.raises(BufferError):
            Unpickler(F(h("43 05 61 62 63 64 65 2e"))).load()
        kept[0][0] = 0  # the memory is still valid, and no bytes object was handed out

    def test_readinto_holding_an_export_fails_the_read(self):
        kept = []

        class F(WithReadinto):
            def readinto(self, b):
                n = super().readinto(b)
                kept.append(io.BytesIO(b))  # copies
                kept.append(b.cast("B"))
                return n

        with pytest.raises(BufferError):
            Unpickler(F(h("43 05 61 62 63 64 65 2e"))).load()

    def test_read_raising_then_usable(self):
        class F(ReadOnly):
            fail = True

            def read(self, n):
                if self.fail:
                    self.fail = False
                    raise OSError("disk")
                return super().read(n)

        u = Unpickler(F(h("4b 09 2e")))
        with pytest.raises(OSError):
            u.load()
        assert u.load() == 9

    def test_peek_raising_other_error_propagates(self):
        class F(ReadOnly):
            def peek(self, n):
                raise OSError("peek")

        with pytest.raises(OSError):
            Unpickler(F(h("4e 2e"))).load()

    def test_peek_returning_non_buffer(self):
        class F(ReadOnly):
            def peek(self, n):
                return 5

        with pytest.raises(TypeError):
            Unpickler(F(h("4e 2e"))).load()

    def test_attribute_lookup_raising(self):
        class F(ReadOnly):
            @property
            def peek(self):
                raise KeyError("peek lookup")

        with pytest.raises(KeyError):
            Unpickler(F(b""))

    def test_empty_file_is_eof(self):
        with pytest.raises(EOFError) as info:
            Unpickler(ReadOnly(b"")).load()
        assert str(info.value) == "Ran out of input"

    def test_file_ending_inside_argument(self):
        with pytest.raises(UnpicklingError) as info:
            Unpickler(ReadOnly(h("4a 01 02"))).load()
        assert str(info.value) == "pickle data was truncated"

