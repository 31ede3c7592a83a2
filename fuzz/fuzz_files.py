"""File objects for the reader and writer: honest ones, and ones with short reads and odd peek/readinto answers."""
import random

import fuzz_objects

# Behaviour flags of an odd file (bits of one fuzzed byte).
SHORT_READS = 1        # read(n) may return fewer bytes than asked
ODD_TYPES = 2          # results may be bytearray, memoryview or even str instead of bytes
ODD_PEEK = 4           # peek() may return less, more, nothing, or raise
ODD_READINTO = 8       # readinto() may fill less, claim more, return junk, keep the view or raise
ODD_READLINE = 16      # readline() may drop its newline or return nothing
MUTATE_OLD = 32        # tries to resize bytearrays it returned earlier
HOSTILE = 64           # runs a hostile action on some calls
RAISE = 128            # some calls raise OSError


class _Base:
    def __init__(self, data, flags=0, seed=0):
        self.data = bytes(data)
        self.pos = 0
        self.flags = flags
        self.rng = random.Random(seed)
        self.returned = []
        self.kept = []
        self.calls = 0

    def tell(self):
        return self.pos

    def _odd(self, flag, chance=4):
        return self.flags & flag and self.rng.randrange(chance) == 0

    def _call(self):
        # Bounds the work of an odd file that keeps answering with nothing.
        self.calls += 1
        if self.flags and self.calls > 100000:
            raise OSError("too many calls")
        if self._odd(RAISE, 16):
            raise OSError("odd file error")
        if self._odd(HOSTILE, 3):
            fuzz_objects.act(self.rng.randrange(256))
        if self._odd(MUTATE_OLD, 3) and self.returned:
            old = self.returned[self.rng.randrange(len(self.returned))]
            try:
                old.extend(b"!")  # refused while the reader holds an export of it
            except BufferError:
                pass

    def _wrap(self, chunk):
        if self._odd(ODD_TYPES, 3):
            form = self.rng.randrange(8)
            if form == 0:
                return chunk.decode("latin-1")  # no buffer at all
            if form < 4:
                chunk = bytearray(chunk)
                self.returned.append(chunk)
                del self.returned[:-4]
            else:
                chunk = memoryview(chunk)
        return chunk

    def read(self, n=-1):
        self._call()
        if n is None or n < 0:
            n = len(self.data) - self.pos
        if self._odd(SHORT_READS) and n > 0:
            n = self.rng.randrange(n)
        chunk = self.data[self.pos:self.pos + n]
        self.pos += len(chunk)
        return self._wrap(chunk)

    def readline(self, size=-1):
        self._call()
        end = self.data.find(b"\n", self.pos)
        end = len(self.data) if end < 0 else end + 1
        if self._odd(ODD_READLINE):
            end = max(self.pos, end - self.rng.randrange(2))
        chunk = self.data[self.pos:end]
        self.pos = end
        return self._wrap(chunk)


class ReadFile(_Base):
    """read() and readline() only."""


class PeekFile(_Base):
    def peek(self, n=0):
        self._call()
        if self._odd(ODD_PEEK):
            mode = self.rng.randrange(5)
            if mode == 0:
                raise NotImplementedError
            if mode == 1:
                return b""
            if mode == 2:
                return self._wrap(self.data[self.pos:self.pos + self.rng.randrange(1, 16)])
            if mode == 3:
                return self._wrap(self.data[self.pos:])
            raise OSError("peek failed")
        return self._wrap(self.data[self.pos:self.pos + max(n, 1)])


class IntoFile(_Base):
    def readinto(self, buf):
        self._call()
        view = memoryview(buf).cast("B")
        n = len(view)
        if self._odd(ODD_READINTO):
            mode = self.rng.randrange(6)
            if mode == 0:
                n = self.rng.randrange(n) if n else 0
            elif mode == 1:
                self.kept.append(view)
                return 0
            elif mode == 2:
                return n + 1
            elif mode == 3:
                return -1
            elif mode == 4:
                return None
            else:
                raise OSError("readinto failed")
        chunk = self.data[self.pos:self.pos + n]
        view[:len(chunk)] = chunk
        self.pos += len(chunk)
        return len(chunk)


class PeekIntoFile(PeekFile, IntoFile):
    pass


FILE_TYPES = (ReadFile, PeekFile, IntoFile, PeekIntoFile)


class Sink:
    """A writer's file: records every chunk, or misbehaves on request."""

    def __init__(self, hostile=False, keep=False):
        self.chunks = []
        self.hostile = hostile
        self.keep = keep

    def write(self, b):
        if self.hostile:
            fuzz_objects.act(len(self.chunks))
        if self.keep:
            self.chunks.append(b)
        else:
            self.chunks.append(bytes(b))
        return None

    def getvalue(self):
        return b"".join(bytes(c) for c in self.chunks)
