"""Globals, instances, NEWOBJ, NEWOBJ_EX and REDUCE read from hand-written streams."""
import io
import sys
import types

import pytest

from _korvex import Unpickler, UnpicklingError, loads


def h(s):
    return bytes.fromhex(s)


KX = "6b 78"
BUILTINS = "62 75 69 6c 74 69 6e 73"
LEN = "6c 65 6e"
INT = "69 6e 74"
TYPES = "74 79 70 65 73"
BUILTIN_FUNCTION_TYPE = "42 75 69 6c 74 69 6e 46 75 6e 63 74 69 6f 6e 54 79 70 65"


def glob(module, name):
    """GLOBAL with two hex-written name lines."""
    return f"63 {module} 0a {name} 0a"


P = glob(KX, "50")        # kx.P
G = glob(KX, "47")        # kx.G
N = glob(KX, "4e")        # kx.N
K = glob(KX, "4b")        # kx.K
STR = glob(KX, "53 74 72")  # kx.Str
BLEN = glob(BUILTINS, LEN)
BINT = glob(BUILTINS, INT)
NO_NEW = glob(TYPES, BUILTIN_FUNCTION_TYPE)  # a type without an allocation slot


class Plain:
    def __init__(self, *args):
        self.args = args


class WithInitArgs:
    def __init__(self):
        self.inited = True

    def __getinitargs__(self):
        return ()


class RecordsNew:
    def __new__(cls, *args):
        self = super().__new__(cls)
        self.new_args = args
        return self

    def __init__(self, *args):
        self.inited = True


class KeywordOnly:
    def __new__(cls, *, a):
        self = super().__new__(cls)
        self.a = a
        return self


class Str(str):
    pass


@pytest.fixture(autouse=True, scope="module")
def kx_module():
    mod = types.ModuleType("kx")
    mod.P, mod.G, mod.N, mod.K, mod.Str = Plain, WithInitArgs, RecordsNew, KeywordOnly, Str
    sys.modules["kx"] = mod
    yield mod
    del sys.modules["kx"]


def assert_usable(u):
    u.__init__(io.BytesIO(h("4b 07 2e")))
    assert u.load() == 7


def load_failing(stream, exc, message):
    """Loads `stream`, expects `exc` with exactly `message`, and checks the Unpickler afterwards."""
    u = Unpickler(io.BytesIO(h(stream)))
    with pytest.raises(exc) as info:
        u.load()
    if message is not None:
        assert str(info.value) == message
    assert_usable(u)


class TestGlobals:
    @pytest.mark.leakcheck
    def test_global(self):
        assert loads(h(f"{BLEN} 2e")) is len

    @pytest.mark.leakcheck
    def test_stack_global(self):
        # PROTO 4, SHORT_BINUNICODE 'builtins', SHORT_BINUNICODE 'len', STACK_GLOBAL
        assert loads(h(f"80 04 8c 08 {BUILTINS} 8c 03 {LEN} 93 2e")) is len

    def test_global_utf8_names(self):
        # GLOBAL 'é' 'x': UTF-8 lines
        with pytest.raises(ModuleNotFoundError, match="No module named 'é'"):
            loads(h("63 c3 a9 0a 78 0a 2e"))

    @pytest.mark.leakcheck
    @pytest.mark.parametrize("stream, exc, message", [
        ("63 ff 0a 78 0a 2e", UnicodeDecodeError, None),
        (f"63 {BUILTINS} 0a ff 0a 2e", UnicodeDecodeError, None),
        ("63 0a 78 0a 2e", UnpicklingError, "pickle data was truncated"),
        (f"63 {BUILTINS} 0a 0a 2e", UnpicklingError, "pickle data was truncated"),
        (f"63 {BUILTINS} 0a {LEN}", UnpicklingError, "pickle data was truncated"),
        (f"63 {BUILTINS}", UnpicklingError, "pickle data was truncated"),
    ], ids=["module-not-utf8", "name-not-utf8", "module-empty", "name-empty", "name-unterminated",
            "module-unterminated"])
    def test_global_bad_lines(self, stream, exc, message):
        load_failing(stream, exc, message)

    @pytest.mark.leakcheck
    @pytest.mark.parametrize("stream", [
        "93 2e",                                   # nothing on the stack
        f"8c 03 {LEN} 93 2e",                      # one value
        f"4b 01 8c 03 {LEN} 93 2e",                # module name an int
        f"8c 08 {BUILTINS} 4b 01 93 2e",           # qualified name an int
        f"8c 08 {BUILTINS} 28 8c 03 {LEN} 93 2e",  # a mark between the two
        # a str subclass made by REDUCE of kx.Str on ('builtins',)
        f"{STR} 8c 08 {BUILTINS} 85 52 8c 03 {LEN} 93 2e",
    ], ids=["empty", "one-value", "int-module", "int-name", "mark-between", "str-subclass"])
    def test_stack_global_requires_str(self, stream):
        load_failing(stream, UnpicklingError, "STACK_GLOBAL requires str")


class TestInstances:
    @pytest.mark.leakcheck
    @pytest.mark.parametrize("stream, cls, attrs", [
        # MARK INST kx.P: no arguments, so __new__ alone
        (f"28 69 {KX} 0a 50 0a 2e", Plain, {}),
        # MARK 1 2 INST kx.P: the class is called
        (f"28 4b 01 4b 02 69 {KX} 0a 50 0a 2e", Plain, {"args": (1, 2)}),
        # MARK INST kx.G: __getinitargs__ asks for the call
        (f"28 69 {KX} 0a 47 0a 2e", WithInitArgs, {"inited": True}),
        # MARK GLOBAL kx.P OBJ
        (f"28 {P} 6f 2e", Plain, {}),
        (f"28 {P} 4b 01 6f 2e", Plain, {"args": (1,)}),
        (f"28 {G} 6f 2e", WithInitArgs, {"inited": True}),
    ], ids=["inst-new-only", "inst-args", "inst-getinitargs", "obj-new-only", "obj-args", "obj-getinitargs"])
    def test_instances(self, stream, cls, attrs):
        obj = loads(h(stream))
        assert type(obj) is cls
        assert vars(obj) == attrs

    @pytest.mark.parametrize("stream", [
        # MARK EMPTY_LIST INST builtins.len: len([])
        f"28 5d 69 {BUILTINS} 0a {LEN} 0a 2e",
        # MARK GLOBAL builtins.len EMPTY_LIST OBJ
        f"28 {BLEN} 5d 6f 2e",
    ], ids=["inst", "obj"])
    def test_function_is_called(self, stream):
        assert loads(h(stream)) == 0

    @pytest.mark.leakcheck
    @pytest.mark.parametrize("stream, exc, message", [
        # INST with no mark fails before its lines are read
        ("69", UnpicklingError, "could not find MARK"),
        ("28 69 0a 50 0a 2e", UnpicklingError, "pickle data was truncated"),
        ("28 69 c3 a9 0a 50 0a 2e", UnicodeDecodeError, None),
        (f"28 69 {KX} 0a 5a 0a 2e", AttributeError, "Can't get attribute 'Z' on <module 'kx'>"),
        # INST of a class whose initialiser refuses the arguments
        (f"28 4b 01 69 {KX} 0a 47 0a 2e", TypeError, None),
        ("6f 2e", UnpicklingError, "could not find MARK"),
        ("28 6f 2e", UnpicklingError, "unpickling stack underflow"),
        ("28 28 6f 2e", UnpicklingError, "unexpected MARK found"),
        ("28 4b 01 6f 2e", TypeError, "'int' object is not callable"),
    ], ids=["inst-no-mark", "inst-empty-line", "inst-not-ascii", "inst-missing", "inst-bad-args",
            "obj-no-mark", "obj-empty", "obj-empty-inner-mark", "obj-not-callable"])
    def test_instance_errors(self, stream, exc, message):
        load_failing(stream, exc, message)


class TestNewObj:
    @pytest.mark.leakcheck
    @pytest.mark.parametrize("stream, new_args", [
        # PROTO 2, GLOBAL kx.N, EMPTY_TUPLE, NEWOBJ
        (f"80 02 {N} 29 81 2e", ()),
        (f"80 02 {N} 4b 01 85 81 2e", (1,)),
    ], ids=["no-args", "args"])
    def test_newobj_skips_init(self, stream, new_args):
        obj = loads(h(stream))
        assert type(obj) is RecordsNew
        assert vars(obj) == {"new_args": new_args}

    @pytest.mark.leakcheck
    def test_newobj_ex_keywords(self):
        # PROTO 4, GLOBAL kx.K, EMPTY_TUPLE, EMPTY_DICT, 'a', 5, SETITEM, NEWOBJ_EX
        obj = loads(h(f"80 04 {K} 29 7d 8c 01 61 4b 05 73 92 2e"))
        assert type(obj) is KeywordOnly and obj.a == 5

    def test_newobj_ex_positional(self):
        obj = loads(h(f"80 04 {N} 4b 01 4b 02 86 7d 92 2e"))
        assert vars(obj) == {"new_args": (1, 2)}

    @pytest.mark.leakcheck
    @pytest.mark.parametrize("stream, message", [
        (f"{N} 5d 81 2e", "NEWOBJ expected an arg tuple."),
        ("4b 01 29 81 2e", "NEWOBJ class argument isn't a type object"),
        (f"{NO_NEW} 29 81 2e", "NEWOBJ class argument has NULL tp_new"),
        ("29 81 2e", "unpickling stack underflow"),
        ("81 2e", "unpickling stack underflow"),
        ("4b 05 29 7d 92 2e", "NEWOBJ_EX class argument must be a type, not int"),
        (f"{NO_NEW} 29 7d 92 2e", "NEWOBJ_EX class argument doesn't have __new__"),
        (f"{BINT} 5d 7d 92 2e", "NEWOBJ_EX args argument must be a tuple, not list"),
        (f"{BINT} 29 5d 92 2e", "NEWOBJ_EX kwargs argument must be a dict, not list"),
        # the class is checked first, then args, then kwargs
        ("4b 05 5d 5d 92 2e", "NEWOBJ_EX class argument must be a type, not int"),
        (f"{BINT} 5d 5d 92 2e", "NEWOBJ_EX args argument must be a tuple, not list"),
        ("29 7d 92 2e", "unpickling stack underflow"),
        ("28 29 7d 92 2e", "unexpected MARK found"),
    ], ids=["args-list", "class-int", "no-tp-new", "one-value", "empty",
            "ex-class-int", "ex-no-tp-new", "ex-args-list", "ex-kwargs-list",
            "ex-order-class", "ex-order-args", "ex-two-values", "ex-mark"])
    def test_errors(self, stream, message):
        load_failing(stream, UnpicklingError, message)

    def test_new_raising(self):
        # KeywordOnly without its keyword
        load_failing(f"80 04 {K} 29 7d 92 2e", TypeError, None)


class TestReduce:
    def test_call(self):
        # GLOBAL builtins.len, MARK EMPTY_LIST TUPLE, REDUCE
        assert loads(h(f"{BLEN} 28 5d 74 52 2e")) == 0

    def test_call_with_argument(self):
        # GLOBAL builtins.int, SHORT_BINUNICODE '12', TUPLE1, REDUCE
        assert loads(h(f"80 02 {BINT} 8c 02 31 32 85 52 2e")) == 12

    @pytest.mark.leakcheck
    @pytest.mark.parametrize("stream, exc, message", [
        (f"{BINT} 8c 01 78 85 52 2e", ValueError, "invalid literal for int() with base 10: 'x'"),
        (f"{BLEN} 5d 52 2e", TypeError, "argument list must be a tuple"),
        ("4b 01 29 52 2e", TypeError, "'int' object is not callable"),
        ("29 52 2e", UnpicklingError, "unpickling stack underflow"),
        ("52 2e", UnpicklingError, "unpickling stack underflow"),
        (f"{BLEN} 28 29 52 2e", UnpicklingError, "unexpected MARK found"),
    ], ids=["call-raises", "args-not-tuple", "not-callable", "one-value", "empty", "mark"])
    def test_errors(self, stream, exc, message):
        load_failing(stream, exc, message)


class Boom(Unpickler):
    def find_class(self, module_name, global_name):
        raise LookupError("no classes today")


class TestHostileLookups:
    @pytest.mark.leakcheck
    def test_find_class_raising_mid_inst(self):
        # MARK 1 2 INST kx.P: the mark is gone and the values are still on the stack
        u = Boom(io.BytesIO(h(f"28 4b 01 4b 02 69 {KX} 0a 50 0a 2e")))
        with pytest.raises(LookupError, match="no classes today"):
            u.load()
        assert_usable(u)

    def test_find_class_loading_again(self):
        class Reentrant(Unpickler):
            def find_class(self, module_name, global_name):
                # a nested load on this very object is refused; the module function is fine
                with pytest.raises(Exception):
                    self.load()
                return loads(h("4b 2a 2e"))

        u = Reentrant(io.BytesIO(h(f"{BLEN} 2e")))
        assert u.load() == 42
