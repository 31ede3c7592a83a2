"""The module functions load and loads: arguments, inputs and settings."""
import array
import io

import pytest

import _korvex
from _korvex import UnpicklingError, load, loads


def h(s):
    return bytes.fromhex(s)


@pytest.mark.parametrize(
    "data",
    [h("4b 05 2e"), bytearray(h("4b 05 2e")), memoryview(h("00 4b 05 2e"))[1:], array.array("B", h("4b 05 2e"))],
    ids=["bytes", "bytearray", "memoryview-slice", "array"],
)
def test_loads_accepts_bytes_like(data):
    assert loads(data) == 5


def test_loads_ignores_trailing_bytes():
    assert loads(h("4b 05 2e 00 ff")) == 5


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: loads(b""), EOFError, "Ran out of input"),
        (lambda: loads(h("4e")), EOFError, "Ran out of input"),
        (lambda: loads("N."), TypeError, "a bytes-like object is required, not 'str'"),
        (lambda: loads(memoryview(b"N.N.")[::2]), BufferError, "memoryview: underlying buffer is not C-contiguous"),
        (lambda: loads(h("4e 2e"), encoding=b"x"), TypeError, "loads() argument 'encoding' must be str, not bytes"),
        (lambda: loads(h("4e 2e"), errors=None), TypeError, "loads() argument 'errors' must be str, not None"),
        (lambda: loads(h("4e 2e"), encoding="x\0"), ValueError, "embedded null character"),
        (lambda: load(io.BytesIO(), encoding=1), TypeError, "load() argument 'encoding' must be str, not int"),
        (lambda: load(object()), TypeError, "file must have 'read' and 'readline' attributes"),
        (lambda: loads(h("4e 2e"), buffers=1), TypeError, "'int' object is not iterable"),
        (lambda: loads(h("97 2e")), UnpicklingError,
         "pickle stream refers to out-of-band data but no *buffers* argument was given"),
    ],
    ids=["empty", "no-stop", "str-data", "non-contiguous", "encoding-bytes", "errors-none", "encoding-nul",
         "load-encoding-int", "load-no-read", "buffers-int", "no-buffers"],
)
@pytest.mark.leakcheck
def test_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message


def test_argument_forms():
    assert load(file=io.BytesIO(h("4e 2e"))) is None
    with pytest.raises(TypeError):
        loads(data=h("4e 2e"))
    with pytest.raises(TypeError):
        loads(h("4e 2e"), True)
    with pytest.raises(TypeError):
        loads(h("4e 2e"), protocol=2)
    with pytest.raises(TypeError):
        load()
    assert loads(h("55 01 e9 2e"), fix_imports=False, encoding="latin-1", errors="strict", buffers=None) == "\u00e9"


def test_persistent_ids_fail_without_hook():
    for stream in ("50 31 0a 2e", "4e 51 2e"):
        with pytest.raises(UnpicklingError):
            loads(h(stream))


def test_docstrings():
    assert loads.__text_signature__ == (
        "($module, data, /, *, fix_imports=True, encoding='ASCII',\n      errors='strict', buffers=())"
    )
    assert load.__text_signature__ == (
        "($module, /, file, *, fix_imports=True, encoding='ASCII',\n     errors='strict', buffers=())"
    )


def test_data_view_held_only_for_the_call():
    data = bytearray(h("4e 2e"))
    loads(data)
    data.extend(b"more")  # resizable again: no export is left behind
    assert _korvex.loads(bytes(data)) is None
