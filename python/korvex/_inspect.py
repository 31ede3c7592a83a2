"""python -m korvex: shows what a stream holds and what loading it would import and call, running none of it."""
from __future__ import annotations

import argparse
import heapq
import json
import math
import os
import sys
import time
from typing import IO, Any, Callable, Dict, FrozenSet, List, Optional, Tuple

from korvex._machine import LONG_TEXT, GlobalRecord, Machine
from korvex._stream import CODES, LAYOUTS, NAMES, PREFIX, PROTOCOLS, Long, Reader, StreamError, iter_ops

EXIT_OK = 0
EXIT_MALFORMED = 1      # the input is no valid stream, or could not be read
EXIT_REFUSED = 2        # globals: the default allow-list would refuse something
EXIT_USAGE = 64

SHOWN_TEXT = 40         # characters of a str, or bytes of a payload, that dis shows
TOP_PAYLOADS = 5
PROGRESS_AFTER = 1.0    # seconds before progress shows on a terminal
PROGRESS_EVERY = 0.5

_STOP = CODES["STOP"]
_FRAME = CODES["FRAME"]
_NEXT_BUFFER = CODES["NEXT_BUFFER"]
_READONLY_BUFFER = CODES["READONLY_BUFFER"]
_MEMO_STORES = {CODES[n] for n in ("PUT", "BINPUT", "LONG_BINPUT", "MEMOIZE")}
_MEMO_FETCHES = {CODES[n] for n in ("GET", "BINGET", "LONG_BINGET")}
_NAMING = {CODES[n] for n in ("GLOBAL", "STACK_GLOBAL", "INST", "EXT1", "EXT2", "EXT4")}
_PAYLOAD = frozenset(code for code in range(256) if (LAYOUTS[code] or "").startswith("bytes") or LAYOUTS[code] == "line")
_STRS = {CODES[n] for n in ("SHORT_BINUNICODE", "BINUNICODE", "BINUNICODE8", "SHORT_BINSTRING",
                            "BINSTRING", "UNICODE", "STRING")}
_LONGS = {CODES["LONG1"], CODES["LONG4"]}


class _Progress:
    """A line on standard error, kept up to date while a long run reads its input."""

    def __init__(self, reader: Reader, stream: IO[str]) -> None:
        self.reader = reader
        self.stream = stream
        self.on = stream.isatty()
        self.started = time.monotonic()
        self.next = self.started + PROGRESS_AFTER
        self.shown = False

    def tick(self) -> None:
        now = time.monotonic()
        if not self.on or now < self.next:
            return
        self.next = now + PROGRESS_EVERY
        done = self.reader.offset
        text = "korvex: %s read" % _size(done)
        if self.reader.size:
            text += " of %s (%d%%)" % (_size(self.reader.size), 100 * done // self.reader.size)
        rate = done / max(now - self.started, 1e-9)
        self.stream.write("\r%s, %s/s \x1b[K" % (text, _size(int(rate))))
        self.stream.flush()
        self.shown = True

    def done(self) -> None:
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()


def _size(n: int) -> str:
    for unit in ("bytes", "KiB", "MiB", "GiB", "TiB"):
        if n < 1024 or unit == "TiB":
            return ("%d %s" % (n, unit)) if unit == "bytes" else ("%.1f %s" % (n, unit))
        n /= 1024  # type: ignore[assignment]
    return str(n)


class _Walk:
    """Runs the model over every stream of the input, calling back per opcode and per stream."""

    def __init__(self, reader: Reader, progress: _Progress) -> None:
        self.reader = reader
        reader.on_refill = progress.tick
        self.machine = Machine()
        self.streams = 0
        self.error: Optional[StreamError] = None

    def run(self, on_op: Optional[Callable[[int, int, Any, int], None]] = None,
            on_end: Optional[Callable[[int, int], None]] = None,
            counts: Optional[List[int]] = None, only: Optional[FrozenSet[int]] = None) -> None:
        """Follows every opcode: on_op gets (offset, byte, argument, MARK depth) after the model has
        followed it (for the opcodes in `only` when given), on_end (start, end) of each stream,
        counts[byte] grows."""
        machine = self.machine
        machine.begin()
        handlers = machine.handlers
        push = machine.stack.append
        self._start = 0

        def finish(offset: int) -> Callable[[Any], None]:
            """Ends the stream whose STOP is at offset; returns the next stream's push."""
            self.streams += 1
            if on_end is not None:
                on_end(self._start, offset + 1)
            self._start = offset + 1
            machine.begin()
            return machine.stack.append

        try:
            if on_op is None and counts is None:
                for offset, code, arg in iter_ops(self.reader):
                    handler = handlers[code]
                    if handler is None:
                        push(None)
                    elif handler(offset, arg) is True:
                        push = finish(offset)
            else:
                for offset, code, arg in iter_ops(self.reader):
                    if counts is not None:
                        counts[code] += 1
                    handler = handlers[code]
                    if handler is None:
                        push(None)
                        if on_op is not None and (only is None or code in only):
                            on_op(offset, code, arg, len(machine.marks))
                        continue
                    depth = len(machine.marks)
                    stopped = handler(offset, arg) is True
                    if on_op is not None and (only is None or code in only):
                        on_op(offset, code, arg, min(depth, len(machine.marks)))
                    if stopped:
                        push = finish(offset)
        except StreamError as exc:
            self.streams += 1       # the one the fault is in
            self.error = exc
            return
        end = self.reader.offset
        frame = machine.frame
        if end > self._start:
            self.streams += 1
            if frame is not None and frame[1] > end:
                self.error = StreamError(frame[0], "pickle data was truncated: FRAME announces %d bytes, %d remain"
                                         % (frame[1] - frame[0] - 9, end - frame[0] - 9))
            else:
                self.error = StreamError(end, "Ran out of input: the stream ends before its STOP opcode")
        elif self.streams == 0:
            self.error = StreamError(end, "Ran out of input: no stream in the input")


# -- dis --------------------------------------------------------------------------------------------

def _short(text: str) -> str:
    if len(text) > SHOWN_TEXT:
        return repr(text[:SHOWN_TEXT]) + "... (%d characters)" % len(text)
    return repr(text)


def _bytes_text(data: Any) -> str:
    if type(data) is Long:
        return "%d bytes, starting %r..." % (data.length, data.prefix[:PREFIX])
    if len(data) > SHOWN_TEXT:
        return "%d bytes, starting %r..." % (len(data), data[:SHOWN_TEXT])
    return repr(data)


def _record_name(rec: Any) -> str:
    if type(rec) is not GlobalRecord:
        return "(not a global)"
    if rec.module is None or rec.name is None:
        return "(%s)" % rec.label
    text = "%s %s" % (rec.module, rec.name)
    if rec.target is not None and rec.target != (rec.module, rec.name):
        text += " (read as %s %s)" % rec.target
    return text


def _arg_text(machine: Machine, code: int, arg: Any) -> str:
    name = NAMES[code] or ""
    if code in _MEMO_STORES or code in _MEMO_FETCHES:
        return "memo[%d]" % machine.memo_index
    if code in _NAMING:
        text = _record_name(machine.stack[-1] if name != "INST" else machine.last_record)
        return ("%d: " % arg + text) if name.startswith("EXT") else text
    if arg is None:
        return ""
    if code == _FRAME:
        return "%d bytes" % arg
    if code in _STRS:
        top = machine.stack[-1]
        if type(arg) is Long or top is LONG_TEXT:
            return "%d bytes, starting %r..." % (arg.length, arg.prefix[:PREFIX])
        return _short(top)
    if name == "INT" and type(arg) is bytes:
        value = machine.last_int
        return repr(value) if value is not None else repr(arg)
    if code in _LONGS:
        if type(arg) is Long:
            return "%d-byte integer" % arg.length
        return str(int.from_bytes(arg, "little", signed=True))
    if name in ("LONG", "FLOAT", "PERSID") and type(arg) is bytes and len(arg) <= SHOWN_TEXT:
        text = arg.decode("latin-1")
        return repr(text) if name == "PERSID" else text
    if type(arg) is float:
        return repr(arg)
    if type(arg) is int:
        return str(arg)
    return _bytes_text(arg)


def _json_arg(machine: Machine, code: int, arg: Any) -> Any:
    if code in _STRS:
        top = machine.stack[-1]
        if type(top) is str and top is not LONG_TEXT:
            return top
    if code in _LONGS and type(arg) is bytes:
        return int.from_bytes(arg, "little", signed=True)
    if NAMES[code] == "INT" and machine.last_int is not None:
        return machine.last_int
    if type(arg) is Long:
        return {"bytes": arg.length, "hex": arg.prefix.hex(), "whole": False}
    if type(arg) is bytes:
        return {"bytes": len(arg), "hex": arg.hex(), "whole": True}
    if type(arg) is tuple:
        return [_json_arg(machine, 0, part) for part in arg]
    if type(arg) is float and not math.isfinite(arg):
        return repr(arg)
    return arg


def _dis(walk: _Walk, out: "_Out", as_json: bool) -> None:
    machine = walk.machine
    fresh = [True]

    def begin(offset: int) -> None:
        fresh[0] = False
        if as_json:
            out.line(json.dumps({"event": "stream", "stream": walk.streams + 1, "offset": offset}))
        else:
            out.line("stream %d at offset %d" % (walk.streams + 1, offset))

    def op(offset: int, code: int, arg: Any, depth: int) -> None:
        if fresh[0]:
            begin(offset)
        name = NAMES[code]
        if as_json:
            entry: Dict[str, Any] = {"event": "op", "offset": offset, "op": name, "code": code,
                                     "since": PROTOCOLS[code], "depth": depth}
            if arg is not None or code in _NAMING:
                entry["arg"] = _json_arg(machine, code, arg)
            if code in _MEMO_STORES or code in _MEMO_FETCHES:
                entry["memo"] = machine.memo_index
            if code in _NAMING:
                rec = machine.stack[-1] if name != "INST" else machine.last_record
                if type(rec) is GlobalRecord:
                    entry["global"] = [rec.module, rec.name]
            if code == _FRAME:
                entry["frame_end"] = offset + 9 + arg
            out.line(json.dumps(entry))
            return
        text = _arg_text(machine, code, arg)
        if code == _FRAME:
            text += ", up to offset %d" % (offset + 9 + arg)
        out.line(("%10d: %s%-16s %s" % (offset, "  " * depth, name, text)).rstrip())

    def end(start: int, stop: int) -> None:
        fresh[0] = True
        if as_json:
            out.line(json.dumps({"event": "end", "stream": walk.streams, "offset": stop, "bytes": stop - start}))
        else:
            out.line("stream %d ends at offset %d (%d bytes)" % (walk.streams, stop, stop - start))

    walk.run(op, end)
    if walk.error is not None:
        if as_json:
            out.line(json.dumps({"event": "error", "offset": walk.error.offset, "message": walk.error.message}))
        else:
            out.line("error at offset %d: %s" % (walk.error.offset, walk.error.message))


# -- globals ----------------------------------------------------------------------------------------

_CALLS = {"REDUCE": "calls it", "NEWOBJ": "creates an instance (__new__)", "NEWOBJ_EX": "creates an instance (__new__)",
          "INST": "instantiates it", "OBJ": "instantiates it", "BUILD": "sets an instance's state (__setstate__ if defined)",
          "APPEND": "calls append or extend on an instance", "APPENDS": "calls extend or append on an instance",
          "SETITEM": "assigns items on an instance", "SETITEMS": "assigns items on an instance",
          "ADDITEMS": "calls add on an instance"}


def _use_text(what: str, count: int, first: int) -> str:
    op = what.split(" ", 1)[0]
    verb = "sets attributes on the global itself" if what.endswith(" on the global itself") else _CALLS.get(op, what)
    where = "at %d" % first if count == 1 else "%d times, first at %d" % (count, first)
    return "%s %s: %s" % (op, where, verb)


def _globals(walk: _Walk, out: "_Out", as_json: bool) -> int:
    walk.run()
    persistent = walk.machine.persistent
    persistent_count = walk.machine.persistent_count
    records = sorted(walk.machine.records.values(), key=lambda r: r.named[0][0])
    refused = [r for r in records if not r.admitted]
    allowed = not refused and not persistent
    if as_json:
        doc = {
            "streams": walk.streams,
            "globals": [{
                "module": r.module, "name": r.name, "resolved": list(r.target) if r.target else None,
                "note": r.label, "named_at": [{"offset": o, "op": n} for o, n in r.named], "times_named": r.count,
                "uses": [{"op": w, "count": c, "first": f} for w, (c, f) in r.uses.items()],
                "calls": r.calls, "admitted": r.admitted} for r in records],
            "persistent_ids": {"count": persistent_count, "first_offsets": persistent},
            "admitted": allowed,
            "error": None if walk.error is None else {"offset": walk.error.offset, "message": walk.error.message},
        }
        out.line(json.dumps(doc, indent=2))
    else:
        out.line("%d global%s in %d stream%s; %s" % (
            len(records), "" if len(records) == 1 else "s", walk.streams, "" if walk.streams == 1 else "s",
            "the default allow-list admits all of them" if not refused
            else "%d refused by the default allow-list" % len(refused)))
        for r in records:
            out.line("")
            out.line("%s: %s" % ("admitted" if r.admitted else "REFUSED", _record_name(r)))
            named = ", ".join("%d (%s)" % (o, n) for o, n in r.named)
            if r.count > len(r.named):
                named += " and %d more times" % (r.count - len(r.named))
            out.line("    named at %s" % named)
            for what, (count, first) in r.uses.items():
                out.line("    " + _use_text(what, count, first))
            if not r.uses:
                out.line("    loading looks it up and calls nothing of it")
        if persistent:
            out.line("")
            out.line("REFUSED: %d persistent id%s (first at %d): loading asks the caller's persistent_load for "
                     "%s" % (persistent_count, "" if persistent_count == 1 else "s", persistent[0],
                             "them" if persistent_count > 1 else "it"))
        if walk.error is not None:
            out.line("")
            out.line("error at offset %d: %s" % (walk.error.offset, walk.error.message))
    if walk.error is not None:
        return EXIT_MALFORMED
    return EXIT_OK if allowed else EXIT_REFUSED


# -- stats ------------------------------------------------------------------------------------------

def _stats(walk: _Walk, out: "_Out", as_json: bool) -> None:
    counts = [0] * 256
    largest: List[Tuple[int, int, str]] = []
    per_stream: List[Dict[str, Any]] = []
    state: Dict[str, int] = {"stores": 0, "fetches": 0, "frames": 0, "framed": 0, "buffers": 0, "readonly": 0, "marks": 0}
    machine = walk.machine

    def op(offset: int, code: int, arg: Any, depth: int) -> None:
        if arg is not None:
            size = arg.length if type(arg) is Long else len(arg)
            if len(largest) < TOP_PAYLOADS:
                heapq.heappush(largest, (size, -offset, NAMES[code] or ""))
            elif size > largest[0][0]:
                heapq.heapreplace(largest, (size, -offset, NAMES[code] or ""))

    def end(start: int, stop: int) -> None:
        per_stream.append({"stream": walk.streams, "offset": start, "bytes": stop - start,
                           "protocol": machine.protocol, "memo_entries": machine.memo_count})

    # The counters the callback cannot see cheaply are taken from the opcode counts afterwards.
    walk.run(op, end, counts, _PAYLOAD)
    state["marks"] = machine.deepest_marks
    state["stores"] = sum(counts[c] for c in _MEMO_STORES)
    state["fetches"] = sum(counts[c] for c in _MEMO_FETCHES)
    state["frames"] = counts[_FRAME]
    state["buffers"] = counts[_NEXT_BUFFER]
    state["readonly"] = counts[_READONLY_BUFFER]
    total = walk.reader.offset if walk.error is None else walk.error.offset
    top: List[Dict[str, Any]] = [{"bytes": s, "offset": -o, "op": n} for s, o, n in sorted(largest, reverse=True)]
    by_name = sorted(((NAMES[c], n) for c, n in enumerate(counts) if n), key=lambda x: (-x[1], x[0]))
    if as_json:
        out.line(json.dumps({
            "bytes": total, "streams": per_stream, "opcodes": sum(counts), "counts": dict(by_name),
            "largest_payloads": top, "memo": {"stores": state["stores"], "fetches": state["fetches"]},
            "deepest_nesting": machine.deepest(), "deepest_marks": state["marks"], "frames": state["frames"],
            "out_of_band_buffers": state["buffers"], "read_only_buffers": state["readonly"],
            "error": None if walk.error is None else {"offset": walk.error.offset, "message": walk.error.message},
        }, indent=2))
        return
    out.line("%s in %d stream%s, %d opcodes" % (_size(total) if total >= 1024 else "%d bytes" % total,
                                                 walk.streams, "" if walk.streams == 1 else "s", sum(counts)))
    for s in per_stream:
        out.line("  stream %d: offset %d, %d bytes, protocol %d, %d memo entries"
                 % (s["stream"], s["offset"], s["bytes"], s["protocol"], s["memo_entries"]))
    out.line("opcodes:")
    for name, n in by_name:
        out.line("  %-18s %d" % (name, n))
    out.line("largest payloads:")
    for entry in top:
        out.line("  %d bytes, %s at %d" % (entry["bytes"], entry["op"], entry["offset"]))
    if not top:
        out.line("  none")
    out.line("memo: %d stores, %d fetches" % (state["stores"], state["fetches"]))
    out.line("deepest nesting: %d containers; deepest MARK nesting: %d" % (machine.deepest(), state["marks"]))
    out.line("frames: %d" % state["frames"])
    out.line("out-of-band buffers: %d (%d read-only)" % (state["buffers"], state["readonly"]))
    if walk.error is not None:
        out.line("error at offset %d: %s" % (walk.error.offset, walk.error.message))


# -- command line -----------------------------------------------------------------------------------

class _Out:
    """Standard output written in batches."""

    def __init__(self, stream: IO[str]) -> None:
        self.stream = stream
        self.lines: List[str] = []

    def line(self, text: str) -> None:
        self.lines.append(text)
        if len(self.lines) >= 4096:
            self.flush()

    def flush(self) -> None:
        if self.lines:
            self.stream.write("\n".join(self.lines) + "\n")
            self.lines = []
        self.stream.flush()


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]
        self.print_usage(sys.stderr)
        sys.stderr.write("%s: error: %s\n" % (self.prog, message))
        sys.exit(EXIT_USAGE)


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="python -m korvex",
        description="Show what a pickle stream holds, without loading it: nothing it names is imported or called.",
        epilog="Exit status: 0 success (globals: the default allow-list admits everything), 1 the input is no "
               "valid stream or cannot be read (what comes before the fault is shown), 2 globals: something "
               "would be refused, 64 bad command line.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    for name, text in (("dis", "one line per opcode: offset, name, argument, memo index, indented by MARK"),
                       ("globals", "every global the stream names, how loading would use it, and whether "
                                   "korvex.safe_loads admits it"),
                       ("stats", "opcode counts, largest payloads, memo, nesting, buffers, size")):
        sub = commands.add_parser(name, help=text, description=text)
        sub.add_argument("file", metavar="FILE", help="the file to read, or - for standard input")
        sub.add_argument("--json", action="store_true", help="write JSON instead of text"
                         + (" (one object per line)" if name == "dis" else ""))
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    args = _parser().parse_args(argv)
    out = _Out(sys.stdout)
    try:
        if args.file == "-":
            file: Any = sys.stdin.buffer
            opened = False
        else:
            file = open(args.file, "rb")
            opened = True
    except OSError as exc:
        sys.stderr.write("python -m korvex: cannot read %s: %s\n" % (args.file, exc.strerror or exc))
        return EXIT_MALFORMED
    try:
        reader = Reader(file)
        progress = _Progress(reader, sys.stderr)
        walk = _Walk(reader, progress)
        try:
            if args.command == "dis":
                _dis(walk, out, args.json)
                status = EXIT_MALFORMED if walk.error is not None else EXIT_OK
            elif args.command == "globals":
                status = _globals(walk, out, args.json)
            else:
                _stats(walk, out, args.json)
                status = EXIT_MALFORMED if walk.error is not None else EXIT_OK
        except OSError as exc:
            progress.done()
            out.flush()
            sys.stderr.write("python -m korvex: cannot read %s: %s\n" % (args.file, exc.strerror or exc))
            return EXIT_MALFORMED
        progress.done()
        out.flush()
        return status
    except BrokenPipeError:
        # The reader of our output went away: stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_MALFORMED
    finally:
        if opened:
            file.close()
