"""safe_loads, safe_load and SafeUnpickler: plain data reads back, everything outside the allow-list is refused."""
import collections
import copyreg
import datetime
import decimal
import fractions
import io
import os
import sys
import uuid

import pytest
from hypothesis import given, strategies as st

import _korvex
import korvex
from korvex import ForbiddenGlobal, SafeUnpickler, UnpicklingError, safe_load, safe_loads

PROTOCOLS = range(6)


def h(s):
    return bytes.fromhex(s)


def text(s):
    """A str as the hex of its ASCII bytes, for streams written out by hand."""
    return s.encode("ascii").hex(" ")


def global_op(module, name):
    """GLOBAL: 'c', module, newline, name, newline."""
    return "63 %s 0a %s 0a" % (text(module), text(name))


def short_str(s):
    """SHORT_BINUNICODE: 0x8c, length, UTF-8 bytes."""
    return "8c %02x %s" % (len(s), text(s))


TZ = datetime.timezone(datetime.timedelta(hours=-3, minutes=-30), "X")
VALUES = [
    None, True, False, 0, -1, 255, 65536, -2 ** 31, 2 ** 100, -2 ** 200, 1.5, -0.0, float("inf"),
    "", "é\n\\", "\ud800", "x" * 300, b"", b"\x00\xff" * 200, bytearray(b"ab"), bytearray(),
    (), (1,), (1, 2), (1, 2, 3), tuple(range(10)), [], [1, [2]], {}, {"a": 1, 2: [3]}, set(), {1, "a"},
    frozenset(), frozenset({(1, 2)}), 1 + 2j, slice(1, None, -1), range(3, 30, 4), Ellipsis, NotImplemented,
    type(None), type(Ellipsis), type(NotImplemented),
    [int, float, complex, str, bytes, bytearray, bool, list, tuple, dict, set, frozenset, range, slice, object],
    collections.OrderedDict(b=1, a=2), collections.defaultdict(list, {"k": [1]}), collections.defaultdict(set),
    collections.deque([1, "x"]), collections.deque([1], maxlen=4), collections.Counter("abbc"),
    collections.ChainMap({1: 2}, {3: 4}), collections.UserDict(a=1), collections.UserList([1, 2]),
    collections.UserString("s"),
    datetime.date(2024, 2, 29), datetime.time(23, 59, 59, 999999, tzinfo=TZ),
    datetime.datetime(1, 1, 1), datetime.datetime(2024, 6, 5, 4, 3, 2, 1, tzinfo=datetime.timezone.utc),
    datetime.timedelta(days=-1, microseconds=5), TZ, datetime.timezone.utc,
    decimal.Decimal("-1.50"), decimal.Decimal("Infinity"), fractions.Fraction(-7, 3),
    uuid.UUID(int=12345), uuid.UUID(int=7, is_safe=uuid.SafeUUID.safe),
]


def same(a, b):
    """Equal, of the same type all the way down (1 == 1.0 == True are not the same here)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, tuple, collections.deque)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, float) and a != a:
        return b != b
    return a == b


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("value", VALUES, ids=[repr(v)[:30] for v in VALUES])
def test_plain_data_reads_back(protocol, value):
    data = _korvex.dumps(value, protocol)
    assert same(safe_loads(data), value)
    assert same(safe_load(io.BytesIO(data)), value)


hashable = st.one_of(st.none(), st.booleans(), st.integers(), st.floats(allow_nan=False), st.text(), st.binary())
plain = st.recursive(
    st.one_of(hashable, st.binary().map(bytearray), st.complex_numbers(allow_nan=False),
              st.decimals(allow_nan=False), st.fractions(), st.datetimes(), st.dates(), st.timedeltas(),
              st.uuids()),
    lambda children: st.one_of(
        st.lists(children, max_size=5), st.lists(children, max_size=5).map(tuple),
        st.dictionaries(hashable, children, max_size=5), st.sets(hashable, max_size=5),
        st.frozensets(hashable, max_size=5), st.lists(children, max_size=5).map(collections.deque),
        st.dictionaries(st.text(max_size=3), children, max_size=4).map(collections.OrderedDict)),
    max_leaves=20)


@given(plain, st.sampled_from(PROTOCOLS))
def test_generated_plain_data_reads_back(value, protocol):
    data = _korvex.dumps(value, protocol)
    assert same(safe_loads(data), value)
    assert same(safe_loads(data, max_depth=1000, max_bytes=len(data)), value)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_shared_and_recursive_data_reads_back(protocol):
    inner = [1]
    value = [inner, inner, {"x": inner}]
    value.append(value)
    back = safe_loads(_korvex.dumps(value, protocol), max_depth=10)
    assert back[0] is back[1] is back[2]["x"] and back[3] is back


# -- the allow-list ---------------------------------------------------------------------------------

class Point:
    def __init__(self, x=0, y=0):
        self.x, self.y = x, y

    def __eq__(self, other):
        return type(other) is Point and (other.x, other.y) == (self.x, self.y)

    class Nested:
        def __eq__(self, other):
            return type(other) is Point.Nested


class Unlisted:
    pass


def helper(x):
    return ("helped", x)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("allow", [[Point], [(__name__, "Point")], {(__name__, "Point")}],
                         ids=["class", "pair", "set of pairs"])
def test_allow_extends_the_defaults(protocol, allow):
    value = [Point(1, {2}), collections.Counter("a")]
    assert safe_loads(_korvex.dumps(value, protocol), allow=allow) == value
    with pytest.raises(ForbiddenGlobal):
        safe_loads(_korvex.dumps(value, protocol))


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_default_allow_false_replaces_the_defaults(protocol):
    data = _korvex.dumps(Point(1, 2), protocol)
    allow = [Point] + ([] if protocol >= 2 else [copyreg._reconstructor, object])
    assert safe_loads(data, allow=allow, default_allow=False) == Point(1, 2)
    with pytest.raises(ForbiddenGlobal) as info:
        safe_loads(_korvex.dumps({1}, 2), allow=allow, default_allow=False)
    assert (info.value.module, info.value.name) == ("__builtin__", "set")


class Listy(list):
    pass


class Dicty(dict):
    pass


class Inty(int):
    pass


class Ordered(collections.OrderedDict):
    pass


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("value", [Listy([1, 2]), Dicty(a=1), Inty(7), Ordered(b=2)], ids=lambda v: type(v).__name__)
def test_allowed_subclasses_of_built_in_types_read_back(protocol, value):
    # Protocols 0 and 1 rebuild them with copyreg._reconstructor(cls, built-in base, state).
    back = safe_loads(_korvex.dumps(value, protocol), allow=[type(value)])
    assert type(back) is type(value) and back == value


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_functions_and_nested_classes_can_be_allowed(protocol):
    assert safe_loads(_korvex.dumps([helper, Point.Nested()], protocol), allow=[helper, Point.Nested]) == [
        helper, Point.Nested()]
    # Allowing the nested class admits neither its outer class nor getattr on anything else.
    with pytest.raises(ForbiddenGlobal):
        safe_loads(_korvex.dumps(Point, protocol), allow=[Point.Nested])


def test_nested_name_in_getattr_form_reaches_only_allowed_names():
    # GLOBAL builtins getattr, GLOBAL <this module> Point, 'x', TUPLE2, REDUCE: getattr(Point, 'x')
    stream = h("80 02 %s %s 58 08 00 00 00 %s 86 52 2e" % (
        global_op("builtins", "getattr"), global_op(__name__, "Point"), text("__init__")))
    with pytest.raises(ForbiddenGlobal) as info:
        safe_loads(stream, allow=[Point.Nested])
    assert (info.value.module, info.value.name) == (__name__, "Point.__init__")


def local_function():
    def inner():
        pass
    return inner


@pytest.mark.parametrize("entry, error", [
    (os, TypeError), ("os", TypeError), (("os",), TypeError), (("os", ""), TypeError), (42, TypeError),
    (local_function(), ValueError)])
def test_allow_entries_are_checked(entry, error):
    with pytest.raises(error):
        safe_loads(_korvex.dumps(None), allow=[entry])


def test_an_allowed_object_must_be_the_one_the_module_holds():
    mod = type(sys)("kx_swapped")
    mod.f = helper
    sys.modules["kx_swapped"] = mod
    try:
        def lookalike(x):
            return x
        lookalike.__module__, lookalike.__qualname__ = "kx_swapped", "f"
        stream = h(global_op("kx_swapped", "f") + " 2e")
        with pytest.raises(ForbiddenGlobal, match="another object"):
            safe_loads(stream, allow=[lookalike])
        assert safe_loads(stream, allow=[("kx_swapped", "f")]) is helper
    finally:
        del sys.modules["kx_swapped"]


def test_forbidden_global_names_what_the_stream_spelled():
    with pytest.raises(ForbiddenGlobal) as info:
        safe_loads(h(global_op("__builtin__", "eval") + " 2e"))
    exc = info.value
    assert isinstance(exc, UnpicklingError) and isinstance(exc, korvex.PickleError)
    assert (exc.module, exc.name) == ("__builtin__", "eval")
    assert str(exc) == "forbidden global: module '__builtin__', name 'eval'"
    again = _korvex.loads(_korvex.dumps(exc))
    assert type(again) is ForbiddenGlobal and (again.module, again.name) == (exc.module, exc.name)


@pytest.mark.parametrize("protocol, fix_imports, admitted", [
    (0, True, True), (2, True, True), (2, False, False), (3, True, True)])
def test_python2_names_are_compared_after_the_mapping(protocol, fix_imports, admitted):
    # A protocol 0 to 2 stream says __builtin__ set for builtins set; the mapping needs fix_imports.
    stream = h(("80 %02x " % protocol if protocol >= 2 else "") + global_op("__builtin__", "set") + " 2e")
    if admitted:
        assert safe_loads(stream, fix_imports=fix_imports) is set
    else:
        with pytest.raises(ForbiddenGlobal):
            safe_loads(stream, fix_imports=fix_imports)


# -- hostile streams ----------------------------------------------------------------------------------

HOSTILE = {
    # GLOBAL os system, MARK 'echo' TUPLE, REDUCE
    "os.system": global_op("os", "system") + " 28 " + "56 %s 0a" % text("echo hi") + " 74 52 2e",
    "posix.system": global_op("posix", "system") + " 28 56 %s 0a 74 52 2e" % text("true"),
    "subprocess.Popen": "80 02 " + global_op("subprocess", "Popen") + " 58 02 00 00 00 6c 73 85 52 2e",
    "subprocess via commands": global_op("commands", "getoutput") + " 28 56 6c 73 0a 74 52 2e",
    "builtins.eval": "80 04 " + short_str("builtins") + " " + short_str("eval") + " 93 "
                     + short_str("1+1") + " 85 52 2e",
    "__builtin__.exec": global_op("__builtin__", "exec") + " 28 56 70 61 73 73 0a 74 52 2e",
    "builtins.getattr": "80 02 " + global_op("builtins", "getattr") + " "
                        + global_op("builtins", "set") + " 58 03 00 00 00 61 64 64 86 52 2e",
    "builtins.__import__": global_op("builtins", "__import__") + " 28 56 6f 73 0a 74 52 2e",
    "builtins.open": global_op("builtins", "open") + " 28 56 2f 0a 74 52 2e",
    "a class from an allowed module": global_op("collections", "namedtuple") + " 2e",
    "a module an allowed module imports": global_op("collections", "_sys") + " 2e",
    "attribute walk from an allowed class": "80 04 " + short_str("builtins") + " "
                                            + short_str("set.__init__.__globals__") + " 93 2e",
    "attribute walk through a dotted module": "80 04 " + short_str("datetime.sys") + " "
                                              + short_str("modules") + " 93 2e",
    "prefix of an allowed name": global_op("collections", "Ordered") + " 2e",
    "INST of a forbidden class": "28 69 %s 0a %s 0a 2e" % (text("os"), text("system")),
    "OBJ of a forbidden class": "28 " + global_op("os", "system") + " 56 6c 73 0a 6f 2e",
    "NEWOBJ of a forbidden class": "80 02 " + global_op("subprocess", "Popen") + " 29 81 2e",
}


@pytest.mark.parametrize("stream", HOSTILE.values(), ids=HOSTILE.keys())
def test_classic_payloads_are_refused(stream):
    with pytest.raises(ForbiddenGlobal):
        safe_loads(h(stream))


CHECKED_HELPERS = {
    # _reconstructor(OrderedDict, dict, {}): a built-in type built by another type's __new__
    "reconstructor of a built-in class": global_op("copy_reg", "_reconstructor") + " 28 "
    + global_op("collections", "OrderedDict") + " " + global_op("__builtin__", "dict") + " 28 64 74 52 2e",
    # _reconstructor(ChainMap, object, 5): a state that the form does not allow
    "reconstructor with a state": global_op("copy_reg", "_reconstructor") + " 28 "
    + global_op("collections", "ChainMap") + " " + global_op("__builtin__", "object") + " 49 35 0a 74 52 2e",
    # type(object) would hand the stream the class factory
    "type of a class": global_op("__builtin__", "type") + " 28 " + global_op("__builtin__", "object") + " 74 52 2e",
    # type('X', (), {}) creates a class
    "type with three arguments": global_op("__builtin__", "type") + " 28 56 58 0a 29 7d 74 52 2e",
    # encode with a codec the writer never uses
    "encode with another codec": global_op("_codecs", "encode") + " 28 56 78 0a 56 72 6f 74 31 33 0a 74 52 2e",
}


@pytest.mark.parametrize("stream", CHECKED_HELPERS.values(), ids=CHECKED_HELPERS.keys())
def test_reconstruction_helpers_accept_only_the_writers_forms(stream):
    with pytest.raises(ForbiddenGlobal, match="only .* is accepted"):
        safe_loads(h(stream))


def test_checked_helpers_keep_their_checks_against_build():
    # GLOBAL _codecs encode, then BUILD with a slot state that would replace what it holds
    stream = h(global_op("_codecs", "encode") + " 4e 7d 56 70 6f 6c 69 63 79 0a 4e 73 86 62 2e")
    with pytest.raises(AttributeError):
        safe_loads(stream)


@pytest.fixture
def planted_module(tmp_path):
    """A module that exists only on disk, in a directory on sys.path; importing it leaves a mark."""
    name = "kx_planted_%d" % os.getpid()
    marker = tmp_path / "imported"
    (tmp_path / (name + ".py")).write_text(
        "open(%r, 'w').close()\ndef run(*a):\n    return a\nclass Thing:\n    pass\n" % str(marker))
    sys.path.insert(0, str(tmp_path))
    yield name, marker
    sys.path.remove(str(tmp_path))
    sys.modules.pop(name, None)


STREAMS_NAMING = [
    lambda m: global_op(m, "run") + " 28 74 52 2e",
    lambda m: "80 04 " + short_str(m) + " " + short_str("Thing") + " 93 29 81 2e",
    lambda m: "28 69 %s 0a %s 0a 2e" % (text(m), text("Thing")),
    lambda m: global_op(m, "Thing.__init__") + " 2e",
]


@pytest.mark.parametrize("make", STREAMS_NAMING, ids=["GLOBAL", "STACK_GLOBAL", "INST", "dotted"])
def test_a_refused_module_is_never_imported(planted_module, make):
    name, marker = planted_module
    with pytest.raises(ForbiddenGlobal):
        safe_loads(h(make(name)))
    assert name not in sys.modules
    assert not marker.exists()
    # The module is importable: a plain load would have run it.
    _korvex.loads(h(global_op(name, "run") + " 2e"))
    assert marker.exists()


EXT_CODE = 0xF7


@pytest.fixture
def dangerous_extension():
    copyreg.add_extension("os", "system", EXT_CODE)
    # Something in the process has resolved the code before, so the cache holds it.
    assert _korvex.loads(h("80 02 82 %02x 2e" % EXT_CODE)) is os.system
    yield
    copyreg.remove_extension("os", "system", EXT_CODE)


@pytest.mark.parametrize("stream", ["80 02 82 %02x 2e" % EXT_CODE, "80 02 83 %02x 00 2e" % EXT_CODE,
                                    "80 02 84 %02x 00 00 00 2e" % EXT_CODE],
                         ids=["EXT1", "EXT2", "EXT4"])
def test_extension_codes_of_a_forbidden_function_are_refused(dangerous_extension, stream):
    with pytest.raises(ForbiddenGlobal) as info:
        safe_loads(h(stream))
    assert (info.value.module, info.value.name) == ("os", "system")


def test_checked_helpers_do_not_stay_in_the_extension_cache():
    copyreg.add_extension("_codecs", "encode", EXT_CODE)
    try:
        # EXT1 code, 'ab', 'latin1', TUPLE2, REDUCE
        assert safe_loads(h("80 02 82 %02x 58 02 00 00 00 61 62 58 06 00 00 00 %s 86 52 2e"
                            % (EXT_CODE, text("latin1")))) == b"ab"
        assert EXT_CODE not in copyreg._extension_cache
        assert _korvex.loads(h("80 02 82 %02x 2e" % EXT_CODE)) is _korvex.loads(_korvex.dumps(
            sys.modules["_codecs"].encode, 4))
    finally:
        copyreg.remove_extension("_codecs", "encode", EXT_CODE)


@pytest.mark.parametrize("stream", ["50 31 0a 2e", "4b 01 51 2e"], ids=["PERSID", "BINPERSID"])
def test_persistent_ids_need_a_persistent_load(stream):
    with pytest.raises(UnpicklingError, match="no persistent_load function was specified"):
        safe_loads(h(stream))
    assert safe_loads(h(stream), persistent_load=lambda pid: ("pid", pid)) in (("pid", "1"), ("pid", 1))


@pytest.mark.parametrize("target", ["Fraction", "Counter"])
def test_a_stream_cannot_change_an_allowed_class(target):
    cls = fractions.Fraction if target == "Fraction" else collections.Counter
    module = cls.__module__
    before = dict(vars(cls))
    # GLOBAL the class, state (None, {'__repr__': 1, 'added': 1}) by TUPLE2, BUILD on the class itself
    stream = h("80 02 %s 4e 7d 28 %s 4b 01 %s 4b 01 75 86 62 2e" % (
        global_op(module, target), "58 08 00 00 00 " + text("__repr__"), "58 05 00 00 00 " + text("added")))
    with pytest.raises(UnpicklingError, match="changed attributes of %s.%s" % (module, target)):
        safe_loads(stream)
    assert dict(vars(cls)) == before


# -- limits ---------------------------------------------------------------------------------------------

def nested_lists(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_max_depth_counts_the_nesting_of_containers(protocol):
    data = _korvex.dumps(nested_lists(40), protocol)
    assert safe_loads(data, max_depth=40) == nested_lists(40)
    assert safe_load(io.BytesIO(data), max_depth=40) == nested_lists(40)
    with pytest.raises(UnpicklingError, match="nests containers 40 deep, deeper than max_depth=39"):
        safe_loads(data, max_depth=39)
    with pytest.raises(UnpicklingError, match="max_depth=39"):
        safe_load(io.BytesIO(data), max_depth=39)


@pytest.mark.parametrize("value, depth", [
    ({1, 2}, 1), (frozenset({(1,)}), 2), (collections.OrderedDict(a=[1]), 2), (collections.deque([[1]]), 2),
    ({"a": (1, [2])}, 3), (Point(1, [2]), 3)])
@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_max_depth_of_objects_the_writer_rebuilds_by_calls(value, depth, protocol):
    # Sets at protocols 0 to 3, and objects, are built by calls; they nest like their contents.
    data = _korvex.dumps(value, protocol)
    safe_loads(data, max_depth=depth + 1, allow=[Point])
    with pytest.raises(UnpicklingError, match="max_depth"):
        safe_loads(data, max_depth=depth - 1, allow=[Point])


def test_max_depth_sees_nesting_built_top_down_through_the_memo():
    # EMPTY_LIST MEMOIZE, then n times: GET of the last list, EMPTY_LIST MEMOIZE, APPEND, POP
    n = 60
    body = "80 04 5d 94 "
    for i in range(n):
        body += "6a %s 5d 94 61 30 " % (i.to_bytes(4, "little").hex(" "))
    stream = h(body + "6a 00 00 00 00 2e")
    assert len(safe_loads(stream)) == 1
    with pytest.raises(UnpicklingError, match="nests containers %d deep" % (n + 1)):
        safe_loads(stream, max_depth=n)


def test_deep_nesting_is_refused_before_anything_is_built():
    # A tuple 100000 deep as a dict key: hashing it would recurse that deep.
    stream = h("80 04 7d 29 " + "85 " * 100000 + "4e 73 2e")
    with pytest.raises(UnpicklingError, match="max_depth=1000"):
        safe_loads(stream, max_depth=1000)


@pytest.mark.parametrize("make", [lambda d: d, io.BytesIO], ids=["bytes", "file"])
def test_max_bytes_refuses_longer_streams(make):
    data = _korvex.dumps(list(range(1000)), 2)
    assert safe_loads(data, max_bytes=len(data)) == list(range(1000)) if make is not io.BytesIO else True
    assert (safe_load(make(data), max_bytes=len(data)) if make is io.BytesIO
            else safe_loads(data, max_bytes=len(data))) == list(range(1000))
    with pytest.raises(UnpicklingError, match="longer than max_bytes=%d" % (len(data) - 1)):
        if make is io.BytesIO:
            safe_load(make(data), max_bytes=len(data) - 1)
        else:
            safe_loads(data, max_bytes=len(data) - 1)


@pytest.mark.parametrize("limits", [{"max_bytes": 10 ** 6}, {"max_depth": 10}, {}], ids=["bytes", "depth", "none"])
def test_safe_load_leaves_the_file_after_stop(limits):
    f = io.BufferedReader(io.BytesIO(_korvex.dumps([1, {2}], 2) + _korvex.dumps("next", 4) + b"tail"))
    u = SafeUnpickler(f, **limits)
    assert u.load() == [1, {2}]
    assert u.load() == "next"
    assert f.read() == b"tail"


@pytest.mark.parametrize("limits", [{}, {"max_bytes": 10}, {"max_depth": 10}], ids=["none", "bytes", "depth"])
def test_a_file_needs_read_and_readline(limits):
    with pytest.raises(TypeError, match="file must have 'read' and 'readline' attributes"):
        SafeUnpickler(object(), **limits)


@pytest.mark.parametrize("value", [-1, 1.5, "10"])
def test_limits_must_be_non_negative_ints(value):
    with pytest.raises(ValueError):
        safe_loads(b"N.", max_depth=value)
    with pytest.raises(ValueError):
        SafeUnpickler(io.BytesIO(b"N."), max_bytes=value)


# -- malformed input ----------------------------------------------------------------------------------

MALFORMED = ["", "4e", "41", "28 2e", "2e", "80 06 4e 2e", "95 ff 00 00 00 00 00 00 00 4e 2e", "8b ff ff ff ff",
             "49 31 2e 35 0a 2e", "68 05 2e", "53 27 61 0a 2e", "58 03 00 00 00 ff fe fd 2e", "93 2e",
             "4e 4e 93 2e", "28 4b 01 64 2e", "8e 00 00 00 00 00 00 00 80", "31 2e", "5d 28 4b 01 75 2e",
             "63 6f 73 0a 73 79 73", "80 04 95 10 00 00 00 00 00 00 00 4e 2e"]


@pytest.mark.parametrize("stream", MALFORMED)
@pytest.mark.parametrize("limits", [{}, {"max_depth": 100}], ids=["plain", "with max_depth"])
def test_malformed_streams_raise_the_loaders_own_errors(stream, limits):
    data = h(stream)
    with pytest.raises(Exception) as expected:
        _korvex.loads(data)
    with pytest.raises(type(expected.value)) as got:
        safe_loads(data, **limits)
    assert str(got.value) == str(expected.value)


def test_safe_loads_takes_what_loads_takes():
    data = _korvex.dumps([1, 2])
    for make in (bytes, bytearray, memoryview, lambda d: memoryview(bytearray(d))):
        assert safe_loads(make(data)) == [1, 2]
    assert safe_loads(data + b"ignored") == [1, 2]
    with pytest.raises(TypeError):
        safe_loads("N.")
    buf = korvex.PickleBuffer(b"oob")
    data = _korvex.dumps(buf, 5, buffer_callback=lambda b: None)
    assert safe_loads(data, buffers=[b"oob"]) == b"oob"
    assert safe_loads(h("53 27 e9 27 0a 2e"), encoding="latin-1") == "é"


@pytest.mark.leakcheck
def test_safe_loads_is_repeatable():
    data = _korvex.dumps([{1, 2}, collections.OrderedDict(a=1), uuid.UUID(int=1), 1 + 2j], 2)
    safe_loads(data)
    safe_loads(data, max_depth=5)
    with pytest.raises(ForbiddenGlobal):
        safe_loads(h(HOSTILE["os.system"]))
