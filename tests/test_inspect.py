"""python -m korvex dis, globals and stats: what they show, their exit statuses, and that they run nothing."""
import io
import json
import os
import resource
import subprocess
import sys

import pytest

import _korvex
from korvex._stream import Reader

SANITIZED = os.environ.get("KORVEX_SANITIZED") == "1"


def h(s):
    return bytes.fromhex(s)


def text(s):
    return s.encode("ascii").hex(" ")


def korvex(*args, data=None, path=None, stdin=None):
    """Runs the inspector on data (written to a file) and returns (status, stdout, stderr)."""
    argv = [sys.executable, "-m", "korvex", *args]
    if path is not None:
        argv.append(str(path))
    proc = subprocess.run(argv, input=stdin, capture_output=True)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


@pytest.fixture
def write(tmp_path):
    def write(data, name="stream.pkl"):
        path = tmp_path / name
        path.write_bytes(data)
        return path
    return write


# PROTO 4, FRAME 12, EMPTY_LIST, MEMOIZE, MARK, BININT1 1, SHORT_BINUNICODE 'hi', MEMOIZE, APPENDS, STOP
FRAMED = "80 04 95 0c 00 00 00 00 00 00 00 5d 94 28 4b 01 8c 02 68 69 94 65 2e"


def test_dis_shows_offsets_names_arguments_memo_and_marks(write):
    status, out, err = korvex("dis", path=write(h(FRAMED)))
    assert (status, err) == (0, "")
    assert out.splitlines() == [
        "stream 1 at offset 0",
        "         0: PROTO            4",
        "         2: FRAME            12 bytes, up to offset 23",
        "        11: EMPTY_LIST",
        "        12: MEMOIZE          memo[0]",
        "        13: MARK",
        "        14:   BININT1          1",
        "        16:   SHORT_BINUNICODE 'hi'",
        "        20:   MEMOIZE          memo[1]",
        "        21: APPENDS",
        "        22: STOP",
        "stream 1 ends at offset 23 (23 bytes)",
    ]


def test_dis_reads_every_stream_of_a_file(write):
    # protocol 0: MARK, INT 1, PUT 5, GET 5, TUPLE, STOP; then protocol 2: GLOBAL builtins set, STOP
    first = "28 49 30 31 0a 70 35 0a 67 35 0a 74 2e"
    second = "80 02 63 %s 0a %s 0a 2e" % (text("__builtin__"), text("set"))
    status, out, _ = korvex("dis", path=write(h(first + " " + second)))
    assert status == 0
    lines = out.splitlines()
    assert lines[0] == "stream 1 at offset 0"
    assert "         1:   INT              True" in lines
    assert "         5:   PUT              memo[5]" in lines
    assert "         8:   GET              memo[5]" in lines
    assert "        11: TUPLE" in lines
    assert "stream 1 ends at offset 13 (13 bytes)" in lines
    assert "stream 2 at offset 13" in lines
    assert "        15: GLOBAL           __builtin__ set (read as builtins set)" in lines
    assert lines[-1] == "stream 2 ends at offset 33 (20 bytes)"


def test_dis_shows_long_payloads_by_length_and_prefix(write):
    data = _korvex.dumps([b"\x01" * 100000, "z" * 5000], 4)
    status, out, _ = korvex("dis", path=write(data))
    assert status == 0
    assert "BINBYTES         100000 bytes, starting b'\\x01\\x01\\x01" in out
    assert "BINUNICODE       5000 bytes, starting b'zzzz" in out
    assert len(out) < 2000


MALFORMED = [
    # (stream, the last good line, the fault line)
    ("", None, "error at offset 0: Ran out of input: no stream in the input"),
    ("4e", "         0: NONE", "error at offset 1: Ran out of input: the stream ends before its STOP opcode"),
    ("4e 2e 41", "stream 1 ends at offset 2 (2 bytes)", "error at offset 2: invalid load key, 'A'."),
    ("4e 2e ff", "stream 1 ends at offset 2 (2 bytes)", "error at offset 2: invalid load key, '\\xff'."),
    ("80 06 4e 2e", None, "error at offset 0: unsupported pickle protocol: 6"),
    ("58 ff 00 00 00 61 62", None, "error at offset 0: pickle data was truncated: BINUNICODE needs 255 bytes of "
                                   "data, 2 remain"),
    ("8e 00 00 00 00 00 00 00 80", None,
     "error at offset 0: BINBYTES exceeds system's maximum size of 9223372036854775807 bytes"),
    ("80 04 95 00 00 00 00 10 00 00 00 4e 2e", "         0: PROTO            4",
     "error at offset 2: pickle data was truncated: FRAME announces 68719476736 bytes, 2 remain"),
    ("28 4e 86 2e", "         1:   NONE", "error at offset 2: unexpected MARK found"),
    ("31", None, "error at offset 0: could not find MARK"),
    ("68 03 2e", None, "error at offset 0: Memo value not found at index 3"),
    ("4b 01 4b 02 93 2e", "         2: BININT1          2", "error at offset 4: STACK_GLOBAL requires str"),
    ("28 4b 01 64 2e", "         1:   BININT1          1", "error at offset 3: odd number of items for DICT"),
    ("63 6f 73 0a 73 79 73", None, "error at offset 0: pickle data was truncated: GLOBAL has a text line "
                                   "without its newline"),
    ("49 31 2e 35 0a 2e", None, "error at offset 0: could not convert string to int"),
    ("8b ff ff ff ff", None, "error at offset 0: LONG pickle has negative byte count"),
]


@pytest.mark.parametrize("stream, last, fault", MALFORMED, ids=[m[0] or "empty" for m in MALFORMED])
def test_dis_shows_everything_up_to_the_fault_then_the_fault(write, stream, last, fault):
    status, out, err = korvex("dis", path=write(h(stream)))
    lines = out.splitlines()
    assert (status, err) == (1, "")
    assert lines[-1] == fault
    if last is not None:
        assert lines[-2] == last


@pytest.mark.parametrize("command", ["globals", "stats"])
def test_every_command_reports_a_malformed_stream(write, command):
    status, out, err = korvex(command, path=write(h("80 02 63 %s 0a %s 0a 4e 30 30 2e" % (text("os"), text("system")))))
    assert (status, err) == (1, "")
    assert out.splitlines()[-1] == "error at offset 16: unpickling stack underflow"


def test_a_huge_declared_length_is_skipped_without_reading_it(write):
    # BINBYTES8 with a length of 2 ** 40 in a 20-byte file
    status, out, _ = korvex("dis", path=write(h("80 04 8e 00 00 00 00 00 01 00 00 4e 2e")))
    assert status == 1
    assert "BINBYTES8 needs 1099511627776 bytes of data, 2 remain" in out


@pytest.mark.parametrize("through", ["file", "stdin"])
def test_offsets_stay_right_across_skipped_payloads(write, through):
    # Payloads longer than what is read at a time, some of them ending on the next one's start.
    first = _korvex.dumps([b"a" * 70000, b"b" * 300000, "c" * 65536, b"d"], 4)
    data = first + _korvex.dumps(None, 4)
    path = write(data)
    status, out, _ = korvex("dis", path=path) if through == "file" else korvex("dis", "-", stdin=data)
    assert status == 0
    lines = out.splitlines()
    assert lines[-1] == "stream 2 ends at offset %d (4 bytes)" % len(data)
    at = data.index(h("42") + (300000).to_bytes(4, "little"))
    assert "%10d:   BINBYTES         300000 bytes, starting b'%s'..." % (at, "b" * 32) in lines
    assert "%10d: STOP" % (len(first) - 1) in lines


@pytest.mark.nosan
@pytest.mark.parametrize("through", ["file", "stdin"])
def test_memory_stays_bounded_on_a_large_payload(tmp_path, through):
    # A 1 GiB BINBYTES8 payload, in a sparse file: seeked over, or read through in chunks.
    size = 1 << 30
    path = tmp_path / "big.pkl"
    with open(path, "wb") as f:
        f.write(h("80 04 8e") + size.to_bytes(8, "little"))
        f.seek(size, os.SEEK_CUR)
        f.write(h("94 2e"))
    argv = [sys.executable, "-m", "korvex", "stats", str(path) if through == "file" else "-"]
    with open(path, "rb") as stdin:
        proc = subprocess.run(argv, stdin=stdin if through == "stdin" else None, capture_output=True)
    assert proc.returncode == 0
    assert "1073741824 bytes, BINBYTES8 at 2" in proc.stdout.decode()
    assert "  stream 1: offset 0, %d bytes, protocol 4" % (size + 13) in proc.stdout.decode()
    assert resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss < 200 * 1024


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_shows_on_a_terminal_for_long_runs(monkeypatch):
    from korvex import _inspect
    clock = iter([0.0, 0.5, 1.5, 1.7, 2.5, 9.0, 9.0])
    monkeypatch.setattr(_inspect.time, "monotonic", lambda: next(clock))
    reader = Reader(b"")
    reader.size, reader.base = 4 << 20, 1 << 20
    err = Terminal()
    progress = _inspect._Progress(reader, err)
    progress.tick()      # 0.5 s: too early
    assert err.getvalue() == ""
    progress.tick()      # 1.5 s
    progress.tick()      # 1.7 s: shown less than 0.5 s ago
    progress.tick()      # 2.5 s
    progress.done()
    lines = err.getvalue().split("\r")
    assert lines[1:] == ["korvex: 1.0 MiB read of 4.0 MiB (25%), 682.7 KiB/s \x1b[K",
                         "korvex: 1.0 MiB read of 4.0 MiB (25%), 409.6 KiB/s \x1b[K", "\x1b[K"]
    quiet = io.StringIO()
    _inspect._Progress(reader, quiet).tick()
    assert quiet.getvalue() == ""


def test_standard_input_is_read_with_a_dash():
    status, out, _ = korvex("dis", "-", stdin=h(FRAMED))
    assert status == 0 and out.splitlines()[-1] == "stream 1 ends at offset 23 (23 bytes)"


@pytest.mark.parametrize("args", [[], ["dis"], ["nope", "x"], ["globals", "--yaml", "x"]])
def test_a_bad_command_line_has_its_own_status(args):
    status, _, err = korvex(*args)
    assert status == 64 and "usage:" in err and "Traceback" not in err


def test_a_missing_file_is_reported_in_one_line(tmp_path):
    status, out, err = korvex("dis", path=tmp_path / "missing.pkl")
    assert (status, out) == (1, "")
    assert err.startswith("python -m korvex: cannot read ") and len(err.splitlines()) == 1


# -- dis --json ------------------------------------------------------------------------------------

def test_dis_json_writes_one_object_per_line(write):
    status, out, _ = korvex("dis", "--json", path=write(h(FRAMED + " 4b")))
    assert status == 1
    records = [json.loads(line) for line in out.splitlines()]
    assert records[0] == {"event": "stream", "stream": 1, "offset": 0}
    ops = [r for r in records if r["event"] == "op"]
    assert [r["op"] for r in ops] == ["PROTO", "FRAME", "EMPTY_LIST", "MEMOIZE", "MARK", "BININT1",
                                      "SHORT_BINUNICODE", "MEMOIZE", "APPENDS", "STOP"]
    assert ops[1] == {"event": "op", "offset": 2, "op": "FRAME", "code": 0x95, "since": 4, "depth": 0, "arg": 12,
                      "frame_end": 23}
    assert [r["since"] for r in ops[2:6]] == [1, 4, 0, 1]
    assert ops[6]["arg"] == "hi" and ops[6]["depth"] == 1
    assert ops[7]["memo"] == 1
    assert records[-2] == {"event": "end", "stream": 1, "offset": 23, "bytes": 23}
    assert records[-1] == {"event": "error", "offset": 23,
                           "message": "pickle data was truncated: BININT1 needs 1 byte of argument"}


# -- globals -----------------------------------------------------------------------------------------

HOSTILE = "63 %s 0a %s 0a 28 56 %s 0a 74 52 2e" % (text("os"), text("system"), text("echo hi"))


def test_globals_reports_what_would_be_imported_and_called(write):
    status, out, err = korvex("globals", path=write(h(HOSTILE)))
    assert (status, err) == (2, "")
    assert out.splitlines() == [
        "1 global in 1 stream; 1 refused by the default allow-list",
        "",
        "REFUSED: os system",
        "    named at 0 (GLOBAL)",
        "    REDUCE at 22: calls it",
    ]


def test_globals_exits_0_when_the_default_allow_list_admits_everything(write):
    import collections
    import datetime
    data = b"".join(_korvex.dumps(v, p) for p, v in [
        (0, {1, 2}), (2, collections.OrderedDict(a=1)), (3, datetime.date(2020, 1, 2)), (4, 1 + 2j)])
    status, out, _ = korvex("globals", path=write(data))
    assert status == 0
    assert out.splitlines()[0] == "4 globals in 4 streams; the default allow-list admits all of them"
    assert "admitted: __builtin__ set (read as builtins set)" in out
    assert "admitted: collections OrderedDict" in out


@pytest.mark.parametrize("stream, use", [
    ("80 02 63 %s 0a %s 0a 29 81 7d 62 2e" % (text("m"), text("C")), "NEWOBJ at 8: creates an instance (__new__)"),
    ("80 02 63 %s 0a %s 0a 29 81 7d 62 2e" % (text("m"), text("C")),
     "BUILD at 10: sets an instance's state (__setstate__ if defined)"),
    ("28 69 %s 0a %s 0a 2e" % (text("m"), text("C")), "INST at 1: instantiates it"),
    ("28 63 %s 0a %s 0a 6f 2e" % (text("m"), text("C")), "OBJ at 6: instantiates it"),
    ("80 04 8c 01 6d 8c 01 43 93 29 7d 92 2e", "NEWOBJ_EX at 11: creates an instance (__new__)"),
    ("80 02 63 %s 0a %s 0a 29 52 28 4e 65 2e" % (text("m"), text("C")),
     "APPENDS at 11: calls extend or append on an instance"),
    ("80 02 63 %s 0a %s 0a 4e 7d 86 62 2e" % (text("m"), text("C")),
     "BUILD at 10: sets attributes on the global itself"),
    ("80 04 8c 01 6d 94 8c 01 43 93 94 68 01 29 52 2e", "REDUCE at 14: calls it"),
])
def test_globals_follows_a_global_to_where_loading_uses_it(write, stream, use):
    status, out, _ = korvex("globals", path=write(h(stream)))
    assert status == 2
    assert "REFUSED: m C" in out
    assert "    " + use in out.splitlines()


def test_globals_counts_a_persistent_id_as_refused(write):
    status, out, _ = korvex("globals", path=write(h("50 31 0a 2e")))
    assert status == 2
    assert out.splitlines()[-1] == ("REFUSED: 1 persistent id (first at 0): loading asks the caller's "
                                    "persistent_load for it")


def test_globals_json(write):
    status, out, _ = korvex("globals", "--json", path=write(h(HOSTILE) + _korvex.dumps({1}, 2)))
    assert status == 2
    doc = json.loads(out)
    assert doc["streams"] == 2 and doc["admitted"] is False and doc["error"] is None
    refused, admitted = doc["globals"]
    assert refused == {"module": "os", "name": "system", "resolved": ["os", "system"], "note": None,
                       "named_at": [{"offset": 0, "op": "GLOBAL"}], "times_named": 1,
                       "uses": [{"op": "REDUCE", "count": 1, "first": 22}], "calls": True, "admitted": False}
    assert admitted["resolved"] == ["builtins", "set"] and admitted["admitted"] is True


def test_globals_of_an_unknown_name_is_refused(write):
    # STACK_GLOBAL of names the stream computes with a call
    stream = "80 04 63 %s 0a %s 0a 29 52 8c 01 78 93 2e" % (text("builtins"), text("str"))
    status, out, _ = korvex("globals", path=write(h(stream)))
    assert status == 2
    assert "REFUSED: (a name the stream computes, or one too long to show or to remember)" in out


def test_the_inspector_imports_and_calls_nothing(tmp_path, write):
    name = "kx_inspected_%d" % os.getpid()
    marker = tmp_path / "imported"
    (tmp_path / (name + ".py")).write_text("open(%r, 'w').close()\ndef f(*a):\n    pass\n" % str(marker))
    stream = h("63 %s 0a %s 0a 29 52 2e" % (text(name), text("f")))
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    for command in ("dis", "globals", "stats"):
        proc = subprocess.run([sys.executable, "-m", "korvex", command, str(write(stream))], env=env,
                              capture_output=True)
        assert proc.returncode in (0, 2)
    assert not marker.exists()
    subprocess.run([sys.executable, "-c", "import _korvex, sys; _korvex.loads(sys.stdin.buffer.read())"],
                   input=stream, env=env, check=True)
    assert marker.exists()


# -- stats ---------------------------------------------------------------------------------------------

def test_stats_counts_opcodes_payloads_memo_nesting_and_buffers(write):
    value = [[[b"x" * 1000]], "y" * 300, _korvex.PickleBuffer(b"oob")]
    data = _korvex.dumps(value, 5, buffer_callback=lambda b: None) + _korvex.dumps(None, 2)
    status, out, _ = korvex("stats", path=write(data))
    assert status == 0
    lines = out.splitlines()
    assert " in 2 streams, " in lines[0]
    assert "  stream 1: offset 0, %d bytes, protocol 5, 5 memo entries" % (len(data) - 4) in lines
    assert "  stream 2: offset %d, 4 bytes, protocol 2, 0 memo entries" % (len(data) - 4) in lines
    assert "  EMPTY_LIST         3" in lines
    assert lines[lines.index("largest payloads:") + 1].startswith("  1000 bytes, BINBYTES at ")
    assert "memo: 5 stores, 0 fetches" in lines
    assert "deepest nesting: 3 containers; deepest MARK nesting: 1" in lines
    assert "out-of-band buffers: 1 (1 read-only)" in lines


def test_stats_json(write):
    status, out, _ = korvex("stats", "--json", path=write(_korvex.dumps({"a": [1, (2,)]}, 4)))
    assert status == 0
    doc = json.loads(out)
    assert doc["deepest_nesting"] == 3 and doc["counts"]["TUPLE1"] == 1 and doc["error"] is None


AGREEMENT = {
    "python 2 name at protocol 0": "63 %s 0a %s 0a 2e" % (text("__builtin__"), text("set")),
    "python 2 name at protocol 2": "80 02 63 %s 0a %s 0a 2e" % (text("copy_reg"), text("_reconstructor")),
    "python 2 name at protocol 3": "80 03 63 %s 0a %s 0a 2e" % (text("__builtin__"), text("frozenset")),
    "python 2 name at protocol 4": "80 04 8c 0b %s 8c 03 %s 93 2e" % (text("__builtin__"), text("set")),
    "mapped to a refused name": "80 02 63 %s 0a %s 0a 2e" % (text("__builtin__"), text("reduce")),
    "forbidden": "80 04 8c 02 %s 8c 06 %s 93 2e" % (text("os"), text("system")),
    "dotted": "80 04 8c 08 %s 8c 0c %s 93 2e" % (text("builtins"), text("set.__init__")),
    "allowed": "80 04 8c 0b %s 8c 0b %s 93 2e" % (text("collections"), text("OrderedDict")),
}


@pytest.mark.parametrize("stream", AGREEMENT.values(), ids=AGREEMENT.keys())
def test_globals_agrees_with_safe_loads(write, stream):
    from korvex import ForbiddenGlobal, safe_loads
    try:
        safe_loads(h(stream))
        refused = False
    except ForbiddenGlobal:
        refused = True
    status, _, _ = korvex("globals", path=write(h(stream)))
    assert status == (2 if refused else 0)
