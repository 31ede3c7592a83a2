"""Streams in the forms Python 2 writers produce: protocols 0 to 2, 8-bit strings, INST and OBJ, old names."""
import collections
import datetime
import io
import sys
import types

import pytest

from _korvex import Unpickler, loads


def h(s):
    return bytes.fromhex(s)


class Old:
    pass


class InitArgs:
    def __init__(self, a, b):
        self.args = (a, b)

    def __getinitargs__(self):
        return self.args


class New:
    pass


class Slotted:
    __slots__ = ("a",)


@pytest.fixture(autouse=True, scope="module")
def kx_module():
    mod = types.ModuleType("kx")
    mod.Old, mod.InitArgs, mod.New, mod.Slotted = Old, InitArgs, New, Slotted
    sys.modules["kx"] = mod
    yield mod
    del sys.modules["kx"]


# (lp0\n I1\na L2L\na F1.5\na S'abc'\np1\na Vcaf\xe9\np2\na V\u20ac\np3\na I01\na N a .
SCALARS_P0 = ("28 6c 70 30 0a 49 31 0a 61 4c 32 4c 0a 61 46 31 2e 35 0a 61 53 27 61 62 63 27 0a 70 31 0a 61"
              " 56 63 61 66 e9 0a 70 32 0a 61 56 5c 75 32 30 61 63 0a 70 33 0a 61 49 30 31 0a 61 4e 61 2e")
# (dp0\n S'a'\np1\n I1\ns S'b'\np2\n (lp3\n I2\na s S'c'\np4\n g3\n s .
DICT_P0 = ("28 64 70 30 0a 53 27 61 27 0a 70 31 0a 49 31 0a 73 53 27 62 27 0a 70 32 0a 28 6c 70 33 0a 49 32"
           " 0a 61 73 53 27 63 27 0a 70 34 0a 67 33 0a 73 2e")
# (ikx\nOld\np0\n (dp1\n S'a'\np2\n I1\ns b .
OLD_P0 = "28 69 6b 78 0a 4f 6c 64 0a 70 30 0a 28 64 70 31 0a 53 27 61 27 0a 70 32 0a 49 31 0a 73 62 2e"
# (I1\nI2\n ikx\nInitArgs\np0\n (dp1\n S'x'\np2\n I3\ns b .
INITARGS_P0 = ("28 49 31 0a 49 32 0a 69 6b 78 0a 49 6e 69 74 41 72 67 73 0a 70 30 0a 28 64 70 31 0a 53 27 78 27"
               " 0a 70 32 0a 49 33 0a 73 62 2e")
# ccopy_reg\n_reconstructor\np0\n (ckx\nNew\np1\n c__builtin__\nobject\np2\n N tp3\n Rp4\n
# (dp5\n S'a'\np6\n I1\ns b .
NEW_P0 = ("63 63 6f 70 79 5f 72 65 67 0a 5f 72 65 63 6f 6e 73 74 72 75 63 74 6f 72 0a 70 30 0a 28 63 6b 78"
          " 0a 4e 65 77 0a 70 31 0a 63 5f 5f 62 75 69 6c 74 69 6e 5f 5f 0a 6f 62 6a 65 63 74 0a 70 32 0a 4e"
          " 74 70 33 0a 52 70 34 0a 28 64 70 35 0a 53 27 61 27 0a 70 36 0a 49 31 0a 73 62 2e")
# ( ckx\nOld\n q\x00 o q\x01 } q\x02 U\x01a q\x03 K\x01 s b .
OLD_P1 = "28 63 6b 78 0a 4f 6c 64 0a 71 00 6f 71 01 7d 71 02 55 01 61 71 03 4b 01 73 62 2e"
# PROTO 2 ckx\nNew\n q\x00 ) NEWOBJ q\x01 } q\x02 U\x01a q\x03 K\x01 s b .
NEW_P2 = "80 02 63 6b 78 0a 4e 65 77 0a 71 00 29 81 71 01 7d 71 02 55 01 61 71 03 4b 01 73 62 2e"
# PROTO 2 ckx\nSlotted\n q\x00 ) NEWOBJ q\x01 N } q\x02 U\x01a q\x03 K\x01 s TUPLE2 q\x04 b .
SLOTTED_P2 = ("80 02 63 6b 78 0a 53 6c 6f 74 74 65 64 0a 71 00 29 81 71 01 4e 7d 71 02 55 01 61 71 03 4b 01 73"
              " 86 71 04 62 2e")
# PROTO 2 c__builtin__\nset\n q\x00 ] q\x01 ( K\x01 K\x02 e TUPLE1 q\x02 R q\x03 .
SET_P2 = ("80 02 63 5f 5f 62 75 69 6c 74 69 6e 5f 5f 0a 73 65 74 0a 71 00 5d 71 01 28 4b 01 4b 02 65 85 71 02"
          " 52 71 03 2e")
# cexceptions\nValueError\np0\n (S'bad'\np1\n tp2\n Rp3\n .
EXC_P0 = ("63 65 78 63 65 70 74 69 6f 6e 73 0a 56 61 6c 75 65 45 72 72 6f 72 0a 70 30 0a 28 53 27 62 61 64 27"
          " 0a 70 31 0a 74 70 32 0a 52 70 33 0a 2e")
# c__builtin__\nxrange\np0\n (I0\nI5\nI1\n tp1\n Rp2\n .
XRANGE_P0 = ("63 5f 5f 62 75 69 6c 74 69 6e 5f 5f 0a 78 72 61 6e 67 65 0a 70 30 0a 28 49 30 0a 49 35 0a 49 31"
             " 0a 74 70 31 0a 52 70 32 0a 2e")
# PROTO 2 cdatetime\ndatetime\n q\x00 U\x0a <2019-01-02 03:04:05.000000> TUPLE1 q\x01 R q\x02 .
DATETIME_P2 = ("80 02 63 64 61 74 65 74 69 6d 65 0a 64 61 74 65 74 69 6d 65 0a 71 00 55 0a 07 e3 01 02 03 04 05"
               " 00 00 00 85 71 01 52 71 02 2e")
# (iUserDict\nIterableUserDict\np0\n (dp1\n S'data'\np2\n (dp3\n S'k'\np4\n I1\ns s b .
USERDICT_P0 = ("28 69 55 73 65 72 44 69 63 74 0a 49 74 65 72 61 62 6c 65 55 73 65 72 44 69 63 74 0a 70 30 0a 28"
               " 64 70 31 0a 53 27 64 61 74 61 27 0a 70 32 0a 28 64 70 33 0a 53 27 6b 27 0a 70 34 0a 49 31 0a"
               " 73 73 62 2e")


@pytest.mark.leakcheck
def test_scalars_protocol_0():
    assert loads(h(SCALARS_P0)) == [1, 2, 1.5, "abc", "café", "€", True, None]


def test_shared_list_protocol_0():
    result = loads(h(DICT_P0))
    assert result == {"a": 1, "b": [2], "c": [2]}
    assert result["b"] is result["c"]


@pytest.mark.leakcheck
@pytest.mark.parametrize("stream, cls, attrs", [
    (OLD_P0, Old, {"a": 1}),
    (INITARGS_P0, InitArgs, {"args": (1, 2), "x": 3}),
    (NEW_P0, New, {"a": 1}),
    (OLD_P1, Old, {"a": 1}),
    (NEW_P2, New, {"a": 1}),
], ids=["inst-p0", "inst-getinitargs-p0", "reconstructor-p0", "obj-p1", "newobj-p2"])
def test_instances(stream, cls, attrs):
    obj = loads(h(stream))
    assert type(obj) is cls
    assert vars(obj) == attrs


def test_slot_state_protocol_2():
    obj = loads(h(SLOTTED_P2))
    assert type(obj) is Slotted and obj.a == 1


def test_bytes_encoding_keeps_8bit_keys():
    # with encoding='bytes' the attribute names stay bytes and go into __dict__ as they are
    obj = loads(h(NEW_P2), encoding="bytes")
    assert vars(obj) == {b"a": 1}


@pytest.mark.leakcheck
@pytest.mark.parametrize("stream, expected", [
    (SET_P2, {1, 2}),
    (XRANGE_P0, range(0, 5)),
    (USERDICT_P0, collections.UserDict({"k": 1})),
], ids=["builtin-set", "xrange", "userdict"])
def test_old_names(stream, expected):
    result = loads(h(stream))
    assert type(result) is type(expected)
    assert result == expected


def test_old_exception_module():
    result = loads(h(EXC_P0))
    assert type(result) is ValueError and result.args == ("bad",)


@pytest.mark.parametrize("stream, missing", [
    (SET_P2, "__builtin__"),
    (EXC_P0, "exceptions"),
    (NEW_P0, "copy_reg"),
], ids=["builtin", "exceptions", "copy_reg"])
def test_old_names_without_fix_imports(stream, missing):
    with pytest.raises(ModuleNotFoundError, match=f"^No module named '{missing}'$"):
        loads(h(stream), fix_imports=False)


@pytest.mark.parametrize("encoding, expected", [
    ("latin1", datetime.datetime(2019, 1, 2, 3, 4, 5)),
    ("bytes", datetime.datetime(2019, 1, 2, 3, 4, 5)),
], ids=["latin1", "bytes"])
def test_datetime_state_string(encoding, expected):
    assert loads(h(DATETIME_P2), encoding=encoding) == expected


def test_datetime_state_string_ascii_fails():
    with pytest.raises(UnicodeDecodeError):
        loads(h(DATETIME_P2))


@pytest.mark.leakcheck
@pytest.mark.parametrize("stream, encoding, expected", [
    ("55 03 e9 74 e9 2e", "latin1", "été"),
    ("55 03 e9 74 e9 2e", "bytes", b"\xe9t\xe9"),
    # S'\xe9t\xe9'\np0\n
    ("53 27 5c 78 65 39 74 5c 78 65 39 27 0a 70 30 0a 2e", "latin1", "été"),
    ("54 03 00 00 00 61 62 63 2e", "ASCII", "abc"),
    ("8a 02 00 01 2e", "ASCII", 256),
    ("4c 31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 36 37 38 39 30 4c 0a 2e", "ASCII", 12345678901234567890),
], ids=["short-binstring-latin1", "short-binstring-bytes", "string-escapes", "binstring", "long1", "long-text"])
def test_8bit_strings_and_longs(stream, encoding, expected):
    result = loads(h(stream), encoding=encoding)
    assert type(result) is type(expected) and result == expected


def test_file_of_several_python2_pickles():
    # a Python 2 program dumping three objects in a row into one file
    f = io.BytesIO(h(OLD_P0) + h(SET_P2) + h(XRANGE_P0))
    u = Unpickler(f)
    first, second, third = u.load(), u.load(), u.load()
    assert type(first) is Old and second == {1, 2} and third == range(5)
    assert f.read() == b""
