"""Reads the opcodes of pickle streams without running them: chunked input, payloads skipped."""
from __future__ import annotations

import io
import os
import struct
from typing import Any, BinaryIO, Callable, Iterator, List, Optional, Tuple, Union

from korvex._opcodes import OPCODES

# Per byte value: the opcode's name, argument layout and protocol, or None.
NAMES: List[Optional[str]] = [None] * 256
LAYOUTS: List[Optional[str]] = [None] * 256
PROTOCOLS: List[Optional[int]] = [None] * 256
CODES = {}
for _name, _code, _layout, _protocol in OPCODES:
    NAMES[_code], LAYOUTS[_code], PROTOCOLS[_code] = _name, _layout, _protocol
    CODES[_name] = _code
del _name, _code, _layout, _protocol

CHUNK = 1 << 16     # input is read this much at a time, so that a skip by seeking skips most of it
KEEP = 256          # payloads and text lines up to this many bytes are kept whole
PREFIX = 32         # of longer ones only this many first bytes are kept
MAXSIZE = (1 << 63) - 1

_U2 = struct.Struct("<H").unpack_from
_I4 = struct.Struct("<i").unpack_from
_U4 = struct.Struct("<I").unpack_from
_U8 = struct.Struct("<Q").unpack_from
_F8 = struct.Struct(">d").unpack_from

# Payload length fields that cannot be negative: the reader refuses lengths with the top bit set.
_TOP_BIT = {
    "BINUNICODE8": "BINUNICODE exceeds system's maximum size of %d bytes" % MAXSIZE,
    "BINBYTES8": "BINBYTES exceeds system's maximum size of %d bytes" % MAXSIZE,
    "BYTEARRAY8": "BYTEARRAY8 exceeds system's maximum size of %d bytes" % MAXSIZE,
}

Buffer = Union[bytes, bytearray, memoryview]


class StreamError(Exception):
    """The input is no valid stream: what is wrong, and the offset of the opcode at fault."""

    def __init__(self, offset: int, message: str) -> None:
        super().__init__(offset, message)
        self.offset = offset
        self.message = message

    def __str__(self) -> str:
        return "offset %d: %s" % (self.offset, self.message)


class Long:
    """A payload or text line too long to keep: its length and its first bytes."""

    __slots__ = ("length", "prefix")

    def __init__(self, length: int, prefix: bytes) -> None:
        self.length = length
        self.prefix = prefix

    def __repr__(self) -> str:
        return "Long(%d, %r)" % (self.length, self.prefix)


class _BytesSource:
    """Hands out a bytes-like object piece by piece without copying more than a piece."""

    def __init__(self, data: Buffer) -> None:
        view = memoryview(data)
        if view.ndim != 1 or view.itemsize != 1:
            view = view.cast("B")
        self.view = view
        self.at = 0
        self.size: Optional[int] = len(view)

    def fetch(self, n: int) -> bytes:
        start = self.at
        self.at = min(start + n, len(self.view))
        return bytes(self.view[start:self.at])

    def fetch_line(self, limit: int) -> bytes:
        return self.fetch(limit)

    def skip(self, n: int) -> int:
        start = self.at
        self.at = min(start + n, len(self.view))
        return self.at - start


class _FileSource:
    """Reads a binary file in large chunks; skips by seeking when the file allows it."""

    def __init__(self, file: BinaryIO) -> None:
        self.file = file
        self.size = None
        self.scratch: Optional[bytearray] = None
        try:
            if file.seekable():
                st = os.fstat(file.fileno())
                if st.st_size > 0 and (st.st_mode & 0o170000) == 0o100000:
                    self.size = st.st_size
        except (OSError, AttributeError, ValueError, io.UnsupportedOperation):
            self.size = None

    def fetch(self, n: int) -> bytes:
        out = self.file.read(n)
        return out if out is not None else b""

    def fetch_line(self, limit: int) -> bytes:
        return self.fetch(limit)

    def skip(self, n: int) -> int:
        if self.size is not None:
            here = self.file.tell()
            step = max(0, min(n, self.size - here))
            self.file.seek(step, io.SEEK_CUR)
            return step
        if self.scratch is None:
            self.scratch = bytearray(CHUNK)
        view = memoryview(self.scratch)
        done = 0
        while done < n:
            want = min(n - done, CHUNK)
            got = self.file.readinto(view[:want]) if hasattr(self.file, "readinto") else None
            if got is None:
                piece = self.file.read(want)
                got = len(piece) if piece else 0
            if not got:
                break
            done += got
        return done


class _RecordingSource:
    """Reads a file exactly as far as the opcodes go, keeping every byte read."""

    def __init__(self, file: Any, record: bytearray, limit: Optional[int]) -> None:
        self.file = file
        self.record = record
        self.limit = limit
        self.size = None

    def _room(self, n: int) -> int:
        if self.limit is None:
            return n
        return max(0, min(n, self.limit + 1 - len(self.record)))

    def _keep(self, read: Callable[[int], Any], n: int) -> bytes:
        n = self._room(n)
        out = read(n) if n else b""
        out = bytes(out) if out else b""
        self.record += out
        return out

    def fetch(self, n: int) -> bytes:
        return self._keep(self.file.read, n)

    def fetch_line(self, limit: int) -> bytes:
        return self._keep(self.file.readline, limit)

    def skip(self, n: int) -> int:
        done = 0
        while done < n:
            piece = self.fetch(min(n - done, CHUNK))
            if not piece:
                break
            done += len(piece)
        return done


class Reader:
    """The input as a window of bytes over a source; `offset` is the position of the next byte."""

    def __init__(self, source: Union[Buffer, BinaryIO], *, exact: bool = False,
                 record: Optional[bytearray] = None, limit: Optional[int] = None) -> None:
        if record is not None:
            self.source: Any = _RecordingSource(source, record, limit)
        elif isinstance(source, (bytes, bytearray, memoryview)):
            self.source = _BytesSource(source)
        else:
            self.source = _FileSource(source)  # type: ignore[arg-type]
        self.chunk = 0 if exact or record is not None else CHUNK
        self.buf = b""
        self.pos = 0
        self.base = 0
        self.size: Optional[int] = self.source.size
        self.on_refill: Optional[Callable[[], None]] = None

    @property
    def offset(self) -> int:
        return self.base + self.pos

    def more(self, n: int) -> bool:
        """Makes n bytes available from `pos`; False when the input ends first."""
        have = len(self.buf) - self.pos
        if have >= n:
            return True
        if self.on_refill is not None:
            self.on_refill()
        parts = [self.buf[self.pos:]]
        self.base += self.pos
        self.pos = 0
        while have < n:
            piece = self.source.fetch(max(self.chunk, n - have))
            if not piece:
                break
            parts.append(piece)
            have += len(piece)
        self.buf = b"".join(parts)
        return have >= n

    def skip(self, n: int, keep: int) -> Tuple[bytes, int]:
        """Passes over n bytes; returns the first `keep` of them and how many there were."""
        keep = min(keep, n)
        have = len(self.buf) - self.pos
        first = self.buf[self.pos:self.pos + keep]
        if n <= have:
            self.pos += n
            return first, n
        start = self.base + self.pos
        self.buf = b""
        self.pos = 0
        done = have
        if len(first) < keep:
            # Only the first bytes are wanted: read those, and skip the rest without reading it.
            more = self.source.fetch(keep - len(first))
            first += more
            done += len(more)
        if len(first) == keep:
            done += self.source.skip(n - done)
        self.base = start + done
        return first, done

    def line(self) -> Tuple[Union[bytes, Long], bool]:
        """The next text line without its newline (a Long past KEEP bytes), and whether it ended."""
        buf, pos = self.buf, self.pos
        end = buf.find(b"\n", pos, pos + KEEP + 1)
        if end < 0 and len(buf) - pos <= KEEP:
            self._more_line()
            buf, pos = self.buf, self.pos
            end = buf.find(b"\n", pos, pos + KEEP + 1)
            if end < 0 and len(buf) - pos <= KEEP:
                self.pos = len(buf)
                return buf[pos:], False
        if end >= 0:
            self.pos = end + 1
            return buf[pos:end], True
        # Longer than worth keeping: count it through to its newline.
        prefix = buf[pos:pos + PREFIX]
        length = 0
        while True:
            end = buf.find(b"\n", pos)
            if end >= 0:
                self.pos = end + 1
                return Long(length + end - pos, prefix), True
            length += len(buf) - pos
            self.pos = len(buf)
            if not self._more_line():
                return Long(length, prefix), False
            buf, pos = self.buf, self.pos

    def _more_line(self) -> bool:
        piece = self.source.fetch_line(self.chunk or KEEP + 1)
        if not piece:
            return False
        self.buf = self.buf[self.pos:] + piece
        self.base += self.pos
        self.pos = 0
        return True


def invalid_key(code: int) -> str:
    """The reader's message for a byte that is no opcode."""
    if 0x20 <= code <= 0x7E and code not in (0x27, 0x5C):
        return "invalid load key, '%c'." % code
    return "invalid load key, '\\x%02x'." % code


def _truncated(offset: int, name: str, what: str) -> StreamError:
    return StreamError(offset, "pickle data was truncated: %s %s" % (name, what))


# Argument layouts as small ints, for the decoding loop.
K_NONE, K_U1, K_U2, K_I4, K_U4, K_U8, K_F8, K_LINE, K_LINE2, K_B1, K_B4, K_BI4, K_B8 = range(13)
_KIND_OF = {"none": K_NONE, "uint1": K_U1, "uint2": K_U2, "int4": K_I4, "uint4": K_U4, "uint8": K_U8, "float8": K_F8,
            "line": K_LINE, "line2": K_LINE2, "bytes_uint1": K_B1, "bytes_uint4": K_B4, "bytes_int4": K_BI4,
            "bytes_uint8": K_B8}
KINDS = [-1 if layout is None else _KIND_OF[layout] for layout in LAYOUTS]
_WIDTH = {K_U1: 1, K_B1: 1, K_U2: 2, K_I4: 4, K_U4: 4, K_B4: 4, K_BI4: 4, K_U8: 8, K_F8: 8, K_B8: 8}
_PROTO = CODES["PROTO"]
_FRAME_CODE = CODES["FRAME"]


def iter_ops(r: Reader, sync: bool = False) -> Iterator[Tuple[int, int, Any]]:
    """Yields (offset, byte, argument) for each opcode until the input ends between two opcodes.

    The argument is None, an int, a float, bytes (a whole payload or text line), a Long
    (a longer one), or for two-line opcodes a pair of those. Malformed input raises
    StreamError at the offset of the opcode at fault; nothing a stream names is looked at.
    `r.offset` is the end of the opcode just yielded with sync=True; otherwise it is kept
    up to date only where the input is refilled and at the end.
    """
    kinds = KINDS
    buf, pos, base = r.buf, r.pos, r.base
    size = len(buf)
    while True:
        if pos >= size:
            r.pos = pos
            if not r.more(1):
                return
            buf, pos, base = r.buf, r.pos, r.base
            size = len(buf)
        code = buf[pos]
        kind = kinds[code]
        if kind == K_NONE:
            pos += 1
            if sync:
                r.pos = pos
            yield base + pos - 1, code, None
            continue
        if kind == K_U1 and pos + 2 <= size:
            pos += 2
            if code == _PROTO and buf[pos - 1] > 5:
                r.pos = pos
                raise StreamError(base + pos - 2, "unsupported pickle protocol: %d" % buf[pos - 1])
            if sync:
                r.pos = pos
            yield base + pos - 2, code, buf[pos - 1]
            continue
        if kind == K_B1 and pos + 2 <= size:
            n = buf[pos + 1]
            if pos + 2 + n <= size:
                pos += 2 + n
                if sync:
                    r.pos = pos
                yield base + pos - 2 - n, code, buf[pos - n:pos]
                continue
        start = base + pos
        pos += 1
        if kind < 0:
            r.pos = pos - 1
            raise StreamError(start, invalid_key(code))
        name = NAMES[code] or ""
        if kind == K_LINE or kind == K_LINE2:
            r.pos = pos
            first, ended = r.line()
            if ended and kind == K_LINE2:
                second, ended = r.line()
                arg: Any = (first, second)
            else:
                arg = first
            if not ended:
                raise _truncated(start, name, "has a text line without its newline")
            buf, pos, base = r.buf, r.pos, r.base
            size = len(buf)
            if sync:
                r.pos = pos
            yield start, code, arg
            continue
        width = _WIDTH[kind]
        if size - pos < width:
            r.pos = pos
            if not r.more(width):
                raise _truncated(start, name, "needs %d byte%s of argument" % (width, "" if width == 1 else "s"))
            buf, pos, base = r.buf, r.pos, r.base
            size = len(buf)
        if width == 1:
            value = buf[pos]
        elif width == 2:
            value = _U2(buf, pos)[0]
        elif kind == K_F8:
            value = _F8(buf, pos)[0]
        elif width == 8:
            value = _U8(buf, pos)[0]
        elif kind == K_I4 or kind == K_BI4:
            value = _I4(buf, pos)[0]
        else:
            value = _U4(buf, pos)[0]
        pos += width
        if kind < K_B1:
            if code == _PROTO and value > 5:
                r.pos = pos
                raise StreamError(start, "unsupported pickle protocol: %d" % value)
            if code == _FRAME_CODE:
                r.pos = pos
                if value > MAXSIZE:
                    raise StreamError(start, "FRAME length exceeds system's maximum of %d bytes" % MAXSIZE)
                if r.size is not None and base + pos + value > r.size:
                    raise _truncated(start, name, "announces %d bytes, %d remain" % (value, r.size - pos - base))
            if sync:
                r.pos = pos
            yield start, code, value
            continue
        n = value
        if n < 0:
            r.pos = pos
            raise StreamError(start, "LONG pickle has negative byte count")
        if n > MAXSIZE:
            r.pos = pos
            raise StreamError(start, _TOP_BIT[name])
        if n <= size - pos:
            arg = buf[pos:pos + n] if n <= KEEP else Long(n, buf[pos:pos + PREFIX])
            pos += n
        else:
            r.pos = pos
            first, got = r.skip(n, KEEP if n <= KEEP else PREFIX)
            if got < n:
                raise _truncated(start, name, "needs %d bytes of data, %d remain" % (n, got))
            arg = first if n <= KEEP else Long(n, first)
            buf, pos, base = r.buf, r.pos, r.base
            size = len(buf)
        if sync:
            r.pos = pos
        yield start, code, arg
