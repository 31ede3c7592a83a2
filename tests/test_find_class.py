"""Class lookup: imports, dotted names, the Python 2 name mapping, the audit event and overrides."""
import collections
import copyreg
import io
import sys
import types

import pytest

import _compat_korvex
from _korvex import Unpickler, UnpicklingError, loads


def h(s):
    return bytes.fromhex(s)


# names as hex, to compose streams
KX = "6b 78"
BUILTINS = "62 75 69 6c 74 69 6e 73"
LEN = "6c 65 6e"
OLD_BUILTIN = "5f 5f 62 75 69 6c 74 69 6e 5f 5f"  # __builtin__
XRANGE = "78 72 61 6e 67 65"
OUTER_INNER = "4f 75 74 65 72 2e 49 6e 6e 65 72"  # Outer.Inner
LOCAL_NAME = "66 2e 3c 6c 6f 63 61 6c 73 3e 2e 67"  # f.<locals>.g


class Outer:
    class Inner:
        pass


class Plain:
    pass


@pytest.fixture(autouse=True, scope="module")
def kx_module():
    mod = types.ModuleType("kx")
    mod.Outer = Outer
    mod.Plain = Plain
    sys.modules["kx"] = mod
    yield mod
    del sys.modules["kx"]


AUDIT = {"on": False, "events": [], "refuse": None}


def _audit(event, args):
    if event == "pickle.find_class" and AUDIT["on"]:
        AUDIT["events"].append(args)
        if AUDIT["refuse"] is not None and args == AUDIT["refuse"]:
            raise PermissionError("refused by audit hook")


sys.addaudithook(_audit)


@pytest.fixture
def audit():
    AUDIT.update(on=True, events=[], refuse=None)
    yield AUDIT
    AUDIT.update(on=False, events=[], refuse=None)


def unpickler_after(stream, **kw):
    """An Unpickler that has read `stream`, so its stream protocol is that of the stream."""
    u = Unpickler(io.BytesIO(h(stream)), **kw)
    u.load()
    return u


class TestDirectCalls:
    @pytest.mark.leakcheck
    @pytest.mark.parametrize("module, name, expected", [
        ("builtins", "len", len),
        ("os.path", "join", __import__("os").path.join),
        ("collections", "OrderedDict", collections.OrderedDict),
        # a fresh Unpickler has read no PROTO: protocol 0, mapped names
        ("__builtin__", "xrange", range),
        ("copy_reg", "_reconstructor", copyreg._reconstructor),
        ("exceptions", "StandardError", Exception),
        ("UserDict", "IterableUserDict", collections.UserDict),
        ("Queue", "Queue", __import__("queue").Queue),
    ], ids=["builtin", "package-module", "class", "xrange", "copy_reg", "exceptions", "name-mapping", "import-mapping"])
    def test_found(self, module, name, expected):
        assert Unpickler(io.BytesIO()).find_class(module, name) is expected

    @pytest.mark.parametrize("args", [(), ("builtins",), ("builtins", "len", "x")], ids=["0", "1", "3"])
    def test_argument_count(self, args):
        u = Unpickler(io.BytesIO())
        with pytest.raises(TypeError, match=f"^find_class expected 2 arguments, got {len(args)}$"):
            u.find_class(*args)
        assert u.find_class("builtins", "len") is len

    def test_missing_module(self):
        with pytest.raises(ModuleNotFoundError, match="No module named 'kx_no_such_module'"):
            Unpickler(io.BytesIO()).find_class("kx_no_such_module", "x")

    @pytest.mark.leakcheck
    def test_missing_attribute(self):
        with pytest.raises(AttributeError) as info:
            Unpickler(io.BytesIO()).find_class("builtins", "no_such_name")
        assert str(info.value) == "Can't get attribute 'no_such_name' on <module 'builtins' (built-in)>"

    def test_not_str_names(self):
        with pytest.raises(TypeError):
            Unpickler(io.BytesIO(), fix_imports=False).find_class("builtins", 5)


class TestDottedNames:
    @pytest.mark.parametrize("stream", ["80 04 4e 2e", "80 05 4e 2e"], ids=["p4", "p5"])
    def test_protocol_4_walks(self, stream):
        u = unpickler_after(stream)
        assert u.find_class("kx", "Outer.Inner") is Outer.Inner

    @pytest.mark.parametrize("stream", ["4e 2e", "80 02 4e 2e", "80 03 4e 2e"], ids=["p0", "p2", "p3"])
    def test_older_protocols_take_one_attribute(self, stream, kx_module):
        u = unpickler_after(stream)
        with pytest.raises(AttributeError) as info:
            u.find_class("kx", "Outer.Inner")
        assert str(info.value) == f"Can't get attribute 'Outer.Inner' on {kx_module!r}"

    def test_missing_step(self, kx_module):
        u = unpickler_after("80 04 4e 2e")
        with pytest.raises(AttributeError) as info:
            u.find_class("kx", "Outer.Nope.Inner")
        assert str(info.value) == f"Can't get attribute 'Outer.Nope.Inner' on {kx_module!r}"

    @pytest.mark.leakcheck
    def test_locals(self, kx_module):
        u = unpickler_after("80 04 4e 2e")
        with pytest.raises(AttributeError) as info:
            u.find_class("kx", "f.<locals>.g")
        assert str(info.value) == f"Can't pickle local attribute 'f.<locals>.g' on {kx_module!r}"

    def test_stream_opcodes(self, kx_module):
        # PROTO 4, SHORT_BINUNICODE 'kx', SHORT_BINUNICODE 'Outer.Inner', STACK_GLOBAL
        assert loads(h(f"80 04 8c 02 {KX} 8c 0b {OUTER_INNER} 93 2e")) is Outer.Inner
        # PROTO 4, GLOBAL 'kx' 'f.<locals>.g'
        with pytest.raises(AttributeError, match="^Can't pickle local attribute"):
            loads(h(f"80 04 63 {KX} 0a {LOCAL_NAME} 0a 2e"))
        # PROTO 3, GLOBAL 'kx' 'Outer.Inner'
        with pytest.raises(AttributeError, match="^Can't get attribute 'Outer.Inner'"):
            loads(h(f"80 03 63 {KX} 0a {OUTER_INNER} 0a 2e"))


class TestNameMapping:
    # GLOBAL '__builtin__' 'xrange'
    XRANGE_STREAM = f"63 {OLD_BUILTIN} 0a {XRANGE} 0a 2e"

    @pytest.mark.leakcheck
    @pytest.mark.parametrize("proto", ["", "80 01 ", "80 02 "], ids=["p0", "p1", "p2"])
    def test_mapped_up_to_protocol_2(self, proto):
        assert loads(h(proto + self.XRANGE_STREAM)) is range

    @pytest.mark.parametrize("proto", ["80 03 ", "80 04 "], ids=["p3", "p4"])
    def test_not_mapped_from_protocol_3(self, proto):
        with pytest.raises(ModuleNotFoundError, match="No module named '__builtin__'"):
            loads(h(proto + self.XRANGE_STREAM))

    def test_fix_imports_off(self):
        with pytest.raises(ModuleNotFoundError, match="No module named '__builtin__'"):
            loads(h(self.XRANGE_STREAM), fix_imports=False)
        u = Unpickler(io.BytesIO(), fix_imports=False)
        assert u.find_class("builtins", "len") is len

    def test_name_mapping_wins_over_import_mapping(self, monkeypatch):
        # copy_reg is in the import table, but the pair itself is mapped
        monkeypatch.setitem(_compat_korvex.NAME_MAPPING, ("copy_reg", "kx_thing"), ("builtins", "len"))
        assert Unpickler(io.BytesIO()).find_class("copy_reg", "kx_thing") is len

    @pytest.mark.parametrize("table, value, message", [
        ("NAME_MAPPING", ["builtins", "len"],
         "_compat_korvex.NAME_MAPPING values should be 2-tuples, not list"),
        ("NAME_MAPPING", ("builtins", "len", "x"),
         "_compat_korvex.NAME_MAPPING values should be 2-tuples, not tuple"),
        ("NAME_MAPPING", ("builtins", 1),
         "_compat_korvex.NAME_MAPPING values should be pairs of str, not (str, int)"),
        ("NAME_MAPPING", (b"builtins", "len"),
         "_compat_korvex.NAME_MAPPING values should be pairs of str, not (bytes, str)"),
        ("IMPORT_MAPPING", 5,
         "_compat_korvex.IMPORT_MAPPING values should be strings, not int"),
    ], ids=["name-list", "name-3-tuple", "name-int-item", "name-bytes-item", "import-int"])
    def test_malformed_tables(self, monkeypatch, table, value, message):
        key = ("kxold", "thing") if table == "NAME_MAPPING" else "kxold"
        monkeypatch.setitem(getattr(_compat_korvex, table), key, value)
        u = Unpickler(io.BytesIO())
        with pytest.raises(RuntimeError) as info:
            u.find_class("kxold", "thing")
        assert str(info.value) == message
        assert u.find_class("builtins", "len") is len

    def test_mapped_names_outlive_the_table_entry(self, monkeypatch):
        # The import of the mapped module removes the mapping entry, the only
        # owner of the names that the lookup is still using.
        new_module = "".join(["kx_", "mapped_target"])
        new_name = "".join(["th", "ing"])
        key = ("kxold", "thing")
        monkeypatch.setitem(_compat_korvex.NAME_MAPPING, key, (new_module, new_name))
        del new_module, new_name
        result = object()

        class Finder:
            def find_spec(self, fullname, path=None, target=None):
                if fullname != "kx_mapped_target":
                    return None
                _compat_korvex.NAME_MAPPING.pop(key, None)
                return __import__("importlib.util").util.spec_from_loader(fullname, self)

            def create_module(self, spec):
                return types.ModuleType(spec.name)

            def exec_module(self, module):
                module.thing = result

        finder = Finder()
        sys.meta_path.insert(0, finder)
        try:
            assert Unpickler(io.BytesIO()).find_class("kxold", "thing") is result
        finally:
            sys.meta_path.remove(finder)
            sys.modules.pop("kx_mapped_target", None)


class TestAudit:
    def test_names_as_written(self, audit):
        loads(h(TestNameMapping.XRANGE_STREAM))
        assert audit["events"] == [("__builtin__", "xrange")]

    def test_every_call(self, audit):
        u = Unpickler(io.BytesIO())
        u.find_class("builtins", "len")
        u.find_class("builtins", "len")
        assert audit["events"] == [("builtins", "len")] * 2

    def test_refusing_hook(self, audit):
        audit["refuse"] = ("builtins", "len")
        u = Unpickler(io.BytesIO())
        with pytest.raises(PermissionError, match="refused by audit hook"):
            u.find_class("builtins", "len")
        assert u.find_class("builtins", "abs") is abs


# Streams that name a global through each opcode family.
GLOBAL_STREAMS = [
    # GLOBAL 'builtins' 'len'
    ("GLOBAL", f"63 {BUILTINS} 0a {LEN} 0a 2e"),
    # PROTO 4, SHORT_BINUNICODE 'builtins', SHORT_BINUNICODE 'len', STACK_GLOBAL
    ("STACK_GLOBAL", f"80 04 8c 08 {BUILTINS} 8c 03 {LEN} 93 2e"),
    # MARK, INST 'kx' 'Plain'
    ("INST", f"28 69 {KX} 0a 50 6c 61 69 6e 0a 2e"),
    # PROTO 2, EXT1 code 0xF0
    ("EXT1", "80 02 82 f0 2e"),
]


@pytest.fixture
def extension():
    """Registers builtins.len under code 0xF0 for the test."""
    copyreg.add_extension("builtins", "len", 0xF0)
    yield 0xF0
    copyreg.remove_extension("builtins", "len", 0xF0)


class Refusing(Unpickler):
    def find_class(self, module_name, global_name):
        raise UnpicklingError(f"global '{module_name}.{global_name}' is forbidden")


class TestOverride:
    @pytest.mark.leakcheck
    @pytest.mark.parametrize("stream", [s[1] for s in GLOBAL_STREAMS], ids=[s[0] for s in GLOBAL_STREAMS])
    def test_refusing_subclass_stops_every_opcode(self, stream, extension, audit):
        u = Refusing(io.BytesIO(h(stream)))
        with pytest.raises(UnpicklingError, match="^global '(builtins.len|kx.Plain)' is forbidden$"):
            u.load()
        assert audit["events"] == []
        # still usable
        u.__init__(io.BytesIO(h("4b 07 2e")))
        assert u.load() == 7

    @pytest.mark.parametrize("stream", [s[1] for s in GLOBAL_STREAMS if s[0] != "INST"],
                             ids=[s[0] for s in GLOBAL_STREAMS if s[0] != "INST"])
    def test_instance_attribute_redirects(self, stream, extension):
        class Sub(Unpickler):
            pass

        u = Sub(io.BytesIO(h(stream)))
        seen = []
        u.find_class = lambda m, n: seen.append((m, n)) or abs
        assert u.load() is abs
        assert seen == [("builtins", "len")]

    @pytest.mark.leakcheck
    def test_cached_extension_still_asks_the_override(self, extension, audit):
        # the base lookup resolves the code once and caches it process-wide
        assert loads(h("80 02 82 f0 2e")) is len
        assert copyreg._extension_cache[extension] is len
        with pytest.raises(UnpicklingError, match="^global 'builtins.len' is forbidden$"):
            Refusing(io.BytesIO(h("80 02 82 f0 2e"))).load()

        class Redirect(Unpickler):
            def find_class(self, module_name, global_name):
                return abs

        assert Redirect(io.BytesIO(h("80 02 82 f0 2e"))).load() is abs
        # what the override decided stays with its load
        assert copyreg._extension_cache[extension] is len
        assert loads(h("80 02 82 f0 2e")) is len

    def test_override_calling_base(self, audit):
        class Logging(Unpickler):
            def find_class(self, module_name, global_name):
                return super().find_class(module_name, global_name)

        assert Logging(io.BytesIO(h(TestNameMapping.XRANGE_STREAM))).load() is range
        assert audit["events"] == [("__builtin__", "xrange")]


class TestTables:
    def forward(self, pair):
        if pair in _compat_korvex.NAME_MAPPING:
            return _compat_korvex.NAME_MAPPING[pair]
        return _compat_korvex.IMPORT_MAPPING.get(pair[0], pair[0]), pair[1]

    def reverse(self, pair):
        if pair in _compat_korvex.REVERSE_NAME_MAPPING:
            return _compat_korvex.REVERSE_NAME_MAPPING[pair]
        return _compat_korvex.REVERSE_IMPORT_MAPPING.get(pair[0], pair[0]), pair[1]

    @pytest.mark.parametrize("name", ["NAME_MAPPING", "IMPORT_MAPPING", "REVERSE_NAME_MAPPING",
                                      "REVERSE_IMPORT_MAPPING"])
    def test_exact_dicts_of_str(self, name):
        table = getattr(_compat_korvex, name)
        assert type(table) is dict and table
        for key, value in table.items():
            for part in (key, value):
                if "NAME" in name:
                    assert type(part) is tuple and len(part) == 2
                    assert all(type(p) is str for p in part)
                else:
                    assert type(part) is str

    def test_reverse_names_read_back(self):
        # what a protocol 2 writer puts in the stream, the reader maps back
        for py3, py2 in _compat_korvex.REVERSE_NAME_MAPPING.items():
            assert self.forward(py2) == py3, py3

    def test_reverse_modules_read_back(self):
        for py3, py2 in _compat_korvex.REVERSE_IMPORT_MAPPING.items():
            assert _compat_korvex.IMPORT_MAPPING[py2] == py3, py3

    def test_every_target_written_back_readable(self):
        # a Python 3 object reached through a mapping, written again for Python 2,
        # reads back as itself
        targets = list(_compat_korvex.NAME_MAPPING.values())
        targets += [(module, "some_name") for module in _compat_korvex.IMPORT_MAPPING.values()]
        for py3 in targets:
            assert self.forward(self.reverse(py3)) == py3, py3

    @pytest.mark.parametrize("py2, py3", [
        (("__builtin__", "xrange"), ("builtins", "range")),
        (("__builtin__", "unicode"), ("builtins", "str")),
        (("exceptions", "ValueError"), ("builtins", "ValueError")),
        (("copy_reg", "_reconstructor"), ("copyreg", "_reconstructor")),
        (("cPickle", "loads"), ("pickle", "loads")),
        (("StringIO", "StringIO"), ("io", "StringIO")),
        (("cStringIO", "StringIO"), ("io", "StringIO")),
        (("urllib2", "urlopen"), ("urllib.request", "urlopen")),
        (("urllib", "quote"), ("urllib.parse", "quote")),
        (("Queue", "Queue"), ("queue", "Queue")),
        (("UserList", "UserList"), ("collections", "UserList")),
    ], ids=lambda p: ".".join(p))
    def test_known_renames(self, py2, py3):
        assert self.forward(py2) == py3
