"""Argument parsing of the module functions and constructors: the same checks, order and messages on every interpreter."""
import io

import pytest

import _korvex
from _korvex import Pickler, Unpickler, dump, dumps, load, loads

STREAM = b"N."


class Falsy:
    """A truth test that fails, to show when a "p" argument is converted."""

    def __bool__(self):
        raise ZeroDivisionError("no truth")


class Key(str):
    """A str subclass keyword whose str() differs from its text."""

    def __str__(self):
        return "other"


def f():
    return io.BytesIO()


BAD_CALLS = [
    # dumps(obj, protocol=None, *, fix_imports=True, buffer_callback=None)
    (lambda: dumps(), "dumps() missing required argument 'obj' (pos 1)"),
    (lambda: dumps(protocol=2), "dumps() missing required argument 'obj' (pos 1)"),
    (lambda: dumps(1, 2, 3), "dumps() takes at most 2 positional arguments (3 given)"),
    (lambda: dumps(1, 2, 3, x=1), "dumps() takes at most 2 positional arguments (3 given)"),
    (lambda: dumps(1, 2, 3, 4, 5), "dumps() takes at most 4 arguments (5 given)"),
    (lambda: dumps(1, 2, fix_imports=1, buffer_callback=None, x=1), "dumps() takes at most 4 arguments (5 given)"),
    (lambda: dumps(obj=1, protocol=2, fix_imports=1, buffer_callback=None, x=1),
     "dumps() takes at most 4 keyword arguments (5 given)"),
    (lambda: dumps(1, obj=2), "argument for dumps() given by name ('obj') and position (1)"),
    (lambda: dumps(1, x=1, obj=2), "argument for dumps() given by name ('obj') and position (1)"),
    (lambda: dumps(1, x=1, y=2), "'x' is an invalid keyword argument for dumps()"),
    (lambda: dumps(1, **{Key("x"): 1}), "'other' is an invalid keyword argument for dumps()"),
    # dump(obj, file, protocol=None, *, fix_imports=True, buffer_callback=None)
    (lambda: dump(), "dump() missing required argument 'obj' (pos 1)"),
    (lambda: dump(1), "dump() missing required argument 'file' (pos 2)"),
    (lambda: dump(f(), obj=1), "dump() missing required argument 'file' (pos 2)"),
    (lambda: dump(1, 2, 3, 4), "dump() takes at most 3 positional arguments (4 given)"),
    (lambda: dump(1, 2, 3, 4, 5, 6), "dump() takes at most 5 arguments (6 given)"),
    (lambda: dump(1, f(), file=2), "argument for dump() given by name ('file') and position (2)"),
    (lambda: dump(1, f(), x=2), "'x' is an invalid keyword argument for dump()"),
    # loads(data, /, *, fix_imports=True, encoding="ASCII", errors="strict", buffers=())
    (lambda: loads(), "loads() takes exactly 1 positional argument (0 given)"),
    (lambda: loads(data=STREAM), "loads() takes exactly 1 positional argument (0 given)"),
    (lambda: loads(STREAM, STREAM), "loads() takes exactly 1 positional argument (2 given)"),
    (lambda: loads(STREAM, 1, 2, 3, 4, 5), "loads() takes at most 5 arguments (6 given)"),
    (lambda: loads(STREAM, x=1), "'x' is an invalid keyword argument for loads()"),
    # fix_imports is taken as an object here: the keyword check comes first
    (lambda: loads(STREAM, x=1, fix_imports=Falsy()), "'x' is an invalid keyword argument for loads()"),
    # load(file, *, fix_imports=True, encoding="ASCII", errors="strict", buffers=())
    (lambda: load(), "load() missing required argument 'file' (pos 1)"),
    (lambda: load(encoding="x"), "load() missing required argument 'file' (pos 1)"),
    (lambda: load(f(), f()), "load() takes exactly 1 positional argument (2 given)"),
    (lambda: load(io.BytesIO(STREAM), file=1), "argument for load() given by name ('file') and position (1)"),
    (lambda: load(file=io.BytesIO(STREAM), x=1, y=2), "'x' is an invalid keyword argument for load()"),
    # Pickler(file, protocol=None, fix_imports=True, buffer_callback=None)
    (lambda: Pickler(), "Pickler() missing required argument 'file' (pos 1)"),
    (lambda: Pickler(protocol=2, x=1), "Pickler() missing required argument 'file' (pos 1)"),
    (lambda: Pickler(1, 2, 3, 4, 5), "Pickler() takes at most 4 arguments (5 given)"),
    (lambda: Pickler(file=f(), protocol=1, fix_imports=1, buffer_callback=None, x=1),
     "Pickler() takes at most 4 keyword arguments (5 given)"),
    (lambda: Pickler(1, x=1, file=2), "argument for Pickler() given by name ('file') and position (1)"),
    (lambda: Pickler(f(), x=2), "'x' is an invalid keyword argument for Pickler()"),
    # the tuple form names the key's own text
    (lambda: Pickler(f(), **{Key("x"): 1}), "'x' is an invalid keyword argument for Pickler()"),
    (lambda: Pickler(f(), **{"x": 1, 1: 2}), "'x' is an invalid keyword argument for Pickler()"),
    (lambda: Pickler(f(), **{1: 2, "x": 1}), "keywords must be strings"),
    # Unpickler(file, *, fix_imports=True, encoding="ASCII", errors="strict", buffers=())
    (lambda: Unpickler(), "Unpickler() missing required argument 'file' (pos 1)"),
    (lambda: Unpickler(1, 2), "Unpickler() takes at most 1 positional argument (2 given)"),
    (lambda: Unpickler(1, 2, x=1), "Unpickler() takes at most 1 positional argument (2 given)"),
    (lambda: Unpickler(1, 2, 3, 4, 5, 6), "Unpickler() takes at most 5 arguments (6 given)"),
    (lambda: Unpickler(file=f(), fix_imports=1, encoding="a", errors="b", buffers=(), x=1),
     "Unpickler() takes at most 5 keyword arguments (6 given)"),
    (lambda: Unpickler(1, file=2, x=1), "argument for Unpickler() given by name ('file') and position (1)"),
    (lambda: Unpickler(f(), x=2), "'x' is an invalid keyword argument for Unpickler()"),
    (lambda: Unpickler(f(), **{1: 2}), "keywords must be strings"),
    # Unpickler.find_class(module_name, global_name, /)
    (lambda: Unpickler(f()).find_class(), "find_class expected 2 arguments, got 0"),
    (lambda: Unpickler(f()).find_class("builtins"), "find_class expected 2 arguments, got 1"),
    (lambda: Unpickler(f()).find_class("builtins", "len", 3), "find_class expected 2 arguments, got 3"),
]


@pytest.mark.leakcheck
@pytest.mark.parametrize("call, message", BAD_CALLS, ids=range(len(BAD_CALLS)))
def test_bad_calls(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.leakcheck
@pytest.mark.parametrize("call", [
    lambda: dumps(1, fix_imports=Falsy()),
    # the truth test runs where its parameter comes, before later checks
    lambda: dumps(1, obj=2, fix_imports=Falsy()),
    lambda: dumps(1, fix_imports=Falsy(), x=2),
    lambda: dump(1, f(), fix_imports=Falsy(), x=1),
], ids=["alone", "before-duplicate", "before-unknown", "dump"])
def test_fix_imports_truth_test_fails_the_call(call):
    with pytest.raises(ZeroDivisionError, match="^no truth$"):
        call()


@pytest.mark.parametrize("call, expected", [
    (lambda: dumps(None, protocol=2), "80 02 4e 2e"),
    (lambda: dumps(obj=None), "80 04 4e 2e"),
    (lambda: dumps(None, 2, fix_imports=0), "80 02 4e 2e"),
    (lambda: dumps(None, 0, fix_imports=Falsy), "4e 2e"),
    (lambda: dumps(None, 5, buffer_callback=None), "80 05 4e 2e"),
    # a str subclass keyword with the parameter's text is that parameter
    (lambda: dumps(None, **{Key("protocol"): 2}), "80 02 4e 2e"),
], ids=["protocol", "obj", "positional", "class-truth", "callback", "str-subclass"])
def test_good_dumps_calls(call, expected):
    assert call() == bytes.fromhex(expected)


def test_good_constructor_and_load_calls():
    out = io.BytesIO()
    Pickler(file=out, protocol=2, fix_imports=False, buffer_callback=None).dump([])
    Pickler(out, 2, True, None).dump(None)
    Pickler(out, **{Key("protocol"): 0}).dump(None)
    assert out.getvalue() == bytes.fromhex("80 02 5d 71 00 2e" "80 02 4e 2e" "4e 2e")
    assert Unpickler(file=io.BytesIO(STREAM), fix_imports=False, encoding="latin1", errors="strict",
                     buffers=()).load() is None
    assert load(file=io.BytesIO(STREAM), encoding="bytes") is None
    assert loads(STREAM, fix_imports=0, buffers=None) is None
    dump(None, file=io.BytesIO(), protocol=3, fix_imports=True, buffer_callback=None)
    assert Unpickler(io.BytesIO()).find_class("builtins", "len") is len
