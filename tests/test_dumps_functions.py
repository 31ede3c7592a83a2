"""The module functions dump and dumps, end to end."""
import io

import pytest

import _korvex
from _korvex import Pickler


def h(s):
    return bytes.fromhex(s)


class Recorder:
    def __init__(self):
        self.calls = []

    def write(self, data):
        self.calls.append(data)

    def joined(self):
        return b"".join(bytes(c) for c in self.calls)


@pytest.mark.parametrize(
    "args, expected",
    [
        ((), "80 04 4e 2e"),
        ((0,), "4e 2e"),
        ((1,), "4e 2e"),
        ((2,), "80 02 4e 2e"),
        ((None,), "80 04 4e 2e"),
        ((-1,), "80 05 4e 2e"),
        ((5,), "80 05 4e 2e"),
    ],
    ids=["default", "p0", "p1", "p2", "None", "negative", "p5"],
)
def test_dumps_none(args, expected):
    assert _korvex.dumps(None, *args) == h(expected)


@pytest.mark.leakcheck
@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: _korvex.dumps(1, 6), ValueError, "pickle protocol must be <= 5"),
        (lambda: _korvex.dumps(1, 6, buffer_callback=print), ValueError, "pickle protocol must be <= 5"),
        (lambda: _korvex.dumps(1, 4, buffer_callback=print), ValueError, "buffer_callback needs protocol >= 5"),
        (lambda: _korvex.dumps(1, buffer_callback=print), ValueError, "buffer_callback needs protocol >= 5"),
        (lambda: _korvex.dump(1, object()), TypeError, "file must have a 'write' attribute"),
        (lambda: _korvex.dump(1, object(), 4, buffer_callback=print), TypeError, "file must have a 'write' attribute"),
        (lambda: _korvex.dump(1, object(), 6), ValueError, "pickle protocol must be <= 5"),
        (lambda: _korvex.dump(1, io.BytesIO(), 3, buffer_callback=print), ValueError,
         "buffer_callback needs protocol >= 5"),
    ],
    ids=["p6", "p6-callback", "p4-callback", "default-callback", "no-write", "no-write-first", "p6-before-file",
         "dump-callback"],
)
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_protocol_conversion_error_propagates():
    with pytest.raises(TypeError):
        _korvex.dumps(1, "4")


def test_buffer_callback_none_is_accepted():
    assert _korvex.dumps(None, 4, buffer_callback=None) == h("80 04 4e 2e")
    f = Recorder()
    _korvex.dump(None, f, 2, buffer_callback=None)
    assert f.joined() == h("80 02 4e 2e")


def test_fix_imports_is_keyword_only_and_truth_tested():
    with pytest.raises(TypeError):
        _korvex.dumps(1, 2, False)

    class BadBool:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        _korvex.dumps(1, 2, fix_imports=BadBool())


def test_each_call_has_a_fresh_memo():
    a = [1]
    first = _korvex.dumps([a, a], 2)
    assert first == h("80 02 5d 71 00 28 5d 71 01 4b 01 61 68 01 65 2e")
    assert _korvex.dumps([a, a], 2) == first


@pytest.mark.parametrize("protocol", range(6))
def test_dump_matches_dumps(protocol):
    obj = [list(range(300)) for _ in range(300)] + [b"q" * 70000, "s" * 70000, {"k": (1.5, None)}]
    f = Recorder()
    _korvex.dump(obj, f, protocol)
    assert f.joined() == _korvex.dumps(obj, protocol)


def test_large_payload_reaches_write_as_the_object_itself():
    payload = b"p" * 100000
    f = Recorder()
    _korvex.dump([payload], f, 4)
    assert [c is payload for c in f.calls] == [False, True, False]
    # EMPTY_LIST MEMOIZE unframed (its frame was under 4 bytes), BINBYTES header, payload, MEMOIZE APPEND STOP
    assert f.calls[0] == h("80 04 5d 94 42 a0 86 01 00")
    assert f.calls[2] == h("94 61 2e")
    assert _korvex.dumps([payload], 4) == f.joined()


def test_dump_protocol_and_keywords():
    f = Recorder()
    _korvex.dump(obj=True, file=f, protocol=0, fix_imports=False)
    assert f.joined() == b"I01\n."


@pytest.mark.leakcheck
def test_write_that_raises_midway():
    class Failing:
        def __init__(self):
            self.calls = 0

        def write(self, data):
            self.calls += 1
            if self.calls == 2:
                raise OSError("disk full")

    f = Failing()
    with pytest.raises(OSError):
        _korvex.dump([b"x" * 70000, 1], f, 4)
    assert f.calls == 2


@pytest.mark.leakcheck
def test_pickler_write_error_leaves_it_usable():
    class Flaky:
        def __init__(self):
            self.fail = True
            self.data = []

        def write(self, data):
            if self.fail:
                self.fail = False
                raise OSError("once")
            self.data.append(bytes(data))

    f = Flaky()
    p = Pickler(f, 3)
    a = [1]
    with pytest.raises(OSError):
        p.dump(a)
    p.dump(a)
    # the list was memoized by the failed dump and is fetched now
    assert f.data == [h("80 03 68 00 2e")]
