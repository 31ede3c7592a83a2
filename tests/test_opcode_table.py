"""The opcode table the package is generated with: the format's 68 opcodes, the same ones the extension reads."""
import pytest

import _korvex
from korvex._opcodes import OPCODES

# Name, byte, lowest protocol and argument layout of every opcode, as the format defines them.
FORMAT = """
MARK 28 0 none              EMPTY_TUPLE 29 1 none        STOP 2e 0 none             POP 30 0 none
POP_MARK 31 1 none          DUP 32 0 none                BINBYTES 42 3 bytes_uint4  SHORT_BINBYTES 43 3 bytes_uint1
FLOAT 46 0 line             BINFLOAT 47 1 float8         INT 49 0 line              BININT 4a 1 int4
BININT1 4b 1 uint1          LONG 4c 0 line               BININT2 4d 1 uint2         NONE 4e 0 none
PERSID 50 0 line            BINPERSID 51 1 none          REDUCE 52 0 none           STRING 53 0 line
BINSTRING 54 1 bytes_uint4  SHORT_BINSTRING 55 1 bytes_uint1  UNICODE 56 0 line     BINUNICODE 58 1 bytes_uint4
EMPTY_LIST 5d 1 none        APPEND 61 0 none             BUILD 62 0 none            GLOBAL 63 0 line2
DICT 64 0 none              APPENDS 65 1 none            GET 67 0 line              BINGET 68 1 uint1
INST 69 0 line2             LONG_BINGET 6a 1 uint4       LIST 6c 0 none             OBJ 6f 1 none
PUT 70 0 line               BINPUT 71 1 uint1            LONG_BINPUT 72 1 uint4     SETITEM 73 0 none
TUPLE 74 0 none             SETITEMS 75 1 none           EMPTY_DICT 7d 1 none       PROTO 80 2 uint1
NEWOBJ 81 2 none            EXT1 82 2 uint1              EXT2 83 2 uint2            EXT4 84 2 int4
TUPLE1 85 2 none            TUPLE2 86 2 none             TUPLE3 87 2 none           NEWTRUE 88 2 none
NEWFALSE 89 2 none          LONG1 8a 2 bytes_uint1       LONG4 8b 2 bytes_int4      SHORT_BINUNICODE 8c 4 bytes_uint1
BINUNICODE8 8d 4 bytes_uint8  BINBYTES8 8e 4 bytes_uint8  EMPTY_SET 8f 4 none       ADDITEMS 90 4 none
FROZENSET 91 4 none         NEWOBJ_EX 92 4 none          STACK_GLOBAL 93 4 none     MEMOIZE 94 4 none
FRAME 95 4 uint8            BYTEARRAY8 96 5 bytes_uint8  NEXT_BUFFER 97 5 none      READONLY_BUFFER 98 5 none
"""


def format_table():
    words = FORMAT.split()
    return {(words[i], int(words[i + 1], 16), words[i + 3], int(words[i + 2])) for i in range(0, len(words), 4)}


def test_the_table_holds_the_formats_opcodes():
    assert len(OPCODES) == 68
    assert set(OPCODES) == format_table()


@pytest.mark.parametrize("byte", range(256))
def test_the_extension_reads_exactly_the_tables_opcodes(byte):
    # A byte outside the table is an invalid load key for the reader; one in it is not.
    codes = {code for _, code, _, _ in OPCODES}
    try:
        _korvex.loads(bytes([byte]))
    except _korvex.UnpicklingError as exc:
        assert (str(exc).startswith("invalid load key")) == (byte not in codes)
    except Exception:
        assert byte in codes
    else:
        assert byte in codes
