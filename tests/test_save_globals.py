"""Classes, functions and named objects written by reference."""
import copyreg
import io
import sys
import types

import pytest

import _compat_korvex
import _korvex
from _korvex import Pickler, PicklingError

MOD = __name__.encode()


def h(s):
    return bytes.fromhex(s)


def frame(body):
    if len(body) < 4:
        return body
    return b"\x95" + len(body).to_bytes(8, "little") + body


def short_str(s):
    """SHORT_BINUNICODE and MEMOIZE for an ASCII str."""
    return bytes([0x8C, len(s)]) + s.encode() + b"\x94"


def dumps_nofix(obj, protocol):
    return _korvex.dumps(obj, protocol, fix_imports=False)


class Plain:
    pass


class Outer:
    class Inner:
        pass


def fé():
    pass


class ItemPatcher:
    """Sets mapping items for one test and restores them afterwards. Setting
    the same item again only overwrites it, so a test repeated by the leak
    check accumulates nothing."""

    _missing = object()

    def __init__(self):
        self.saved = {}

    def set(self, mapping, key, value):
        slot = (id(mapping), key)
        if slot not in self.saved:
            self.saved[slot] = (mapping, mapping.get(key, self._missing))
        mapping[key] = value

    def restore(self):
        for (_, key), (mapping, old) in reversed(list(self.saved.items())):
            if old is self._missing:
                mapping.pop(key, None)
            else:
                mapping[key] = old


@pytest.fixture
def patch():
    patcher = ItemPatcher()
    yield patcher
    patcher.restore()


@pytest.fixture
def fake_module(patch):
    """A module registered in sys.modules for the duration of a test."""

    def make(name, **attrs):
        mod = types.ModuleType(name)
        for key, value in attrs.items():
            setattr(mod, key, value)
        patch.set(sys.modules, name, mod)
        return mod

    return make


# ---------------------------------------------------------------- forms

@pytest.mark.parametrize(
    "obj, protocol, expected",
    [
        (Plain, 3, b"c" + MOD + b"\nPlain\n" + h("71 00 2e")),
        (Plain, 0, b"c" + MOD + b"\nPlain\np0\n."),
        (Plain, 4, frame(short_str(__name__) + short_str("Plain") + h("93 94 2e"))),
        (Outer.Inner, 4, frame(short_str(__name__) + short_str("Outer.Inner") + h("93 94 2e"))),
        # no dotted names before protocol 4: getattr(Outer, 'Inner'), then the memo store of Inner
        (Outer.Inner, 2, b"cbuiltins\ngetattr\n" + h("71 00 63") + MOD + b"\nOuter\n"
         + h("71 01 58 05 00 00 00") + b"Inner" + h("71 02 86 71 03 52 71 04 2e")),
        (fé, 3, b"c" + MOD + "\nfé\n".encode() + h("71 00 2e")),
        (len, 3, b"cbuiltins\nlen\n" + h("71 00 2e")),
        (copyreg.pickle, 1, b"ccopyreg\npickle\n" + h("71 00 2e")),
    ],
    ids=["class-p3", "class-p0", "class-p4", "nested-p4", "nested-p2", "utf8-p3", "builtin-p3", "function-p1"],
)
def test_global_forms(obj, protocol, expected):
    header = h("80") + bytes([protocol]) if protocol >= 2 else b""
    assert dumps_nofix(obj, protocol) == header + expected


@pytest.mark.parametrize(
    "singleton, name",
    [(None, b"N"), (Ellipsis, b"cbuiltins\nEllipsis\nq\x01"), (NotImplemented, b"cbuiltins\nNotImplemented\nq\x01")],
    ids=["NoneType", "ellipsis", "NotImplementedType"],
)
def test_singleton_types_are_a_call_of_type(singleton, name):
    # REDUCE of type on the singleton, memoized after the REDUCE
    out = dumps_nofix(type(singleton), 2)
    q = 1 if singleton is None else 2
    assert out == (h("80 02 63") + b"builtins\ntype\n" + h("71 00") + name + h("85") + bytes([0x71, q])
                   + h("52") + bytes([0x71, q + 1]) + b".")


def test_module_name_memoized_in_protocol4():
    class_a, class_b = Plain, Outer
    assert class_a.__module__ is class_b.__module__
    out = _korvex.dumps([class_a, class_b], 4)
    # the second module name is a fetch of the first (memo index 1)
    body = (h("5d 94 28") + short_str(__name__) + short_str("Plain") + h("93 94 68 01")
            + short_str("Outer") + h("93 94 65 2e"))
    assert out == h("80 04") + frame(body)


def test_global_is_memoized():
    assert dumps_nofix([Plain, Plain], 3) == (h("80 03 5d 71 00 28 63") + MOD + b"\nPlain\n"
                                              + h("71 01 68 01 65 2e"))


# ---------------------------------------------------------------- lookup failures

def test_local_object_refused_before_import():
    def local():
        pass

    local.__module__ = "kx_module_that_does_not_exist"
    with pytest.raises(AttributeError) as info:
        _korvex.dumps(local, 2)
    assert str(info.value) == "Can't pickle local object %r" % local.__qualname__


@pytest.mark.leakcheck
def test_import_failure(fake_module):
    def f():
        pass

    f.__module__ = "kx_module_that_does_not_exist"
    f.__qualname__ = "f"
    with pytest.raises(PicklingError) as info:
        _korvex.dumps(f, 2)
    assert str(info.value) == "Can't pickle %r: import of module 'kx_module_that_does_not_exist' failed" % f


@pytest.mark.leakcheck
def test_attribute_lookup_failure(fake_module):
    fake_module("kx_empty_mod")

    def f():
        pass

    f.__module__ = "kx_empty_mod"
    f.__qualname__ = "a.b"
    with pytest.raises(PicklingError) as info:
        _korvex.dumps(f, 4)
    assert str(info.value) == "Can't pickle %r: attribute lookup a.b on kx_empty_mod failed" % f


@pytest.mark.leakcheck
def test_not_the_same_object(fake_module):
    def f():
        pass

    fake_module("kx_other_mod", f=len)
    f.__module__ = "kx_other_mod"
    f.__qualname__ = "f"
    with pytest.raises(PicklingError) as info:
        _korvex.dumps(f, 3)
    assert str(info.value) == "Can't pickle %r: it's not the same object as kx_other_mod.f" % f


def test_module_found_by_search(fake_module):
    def f():
        pass

    f.__module__ = None
    f.__qualname__ = "kx_searched"
    fake_module("kx_owner_mod", kx_searched=f)
    assert dumps_nofix(f, 3) == h("80 03") + b"ckx_owner_mod\nkx_searched\n" + h("71 00 2e")


def test_search_skips_main_and_none_entries(fake_module, monkeypatch):
    def f():
        pass

    f.__module__ = None
    f.__qualname__ = "kx_only_in_main"
    monkeypatch.setitem(sys.modules, "kx_none_entry", None)
    monkeypatch.setattr(sys.modules["__main__"], "kx_only_in_main", f, raising=False)
    # only the main module holds it: the search answers "__main__" without
    # choosing it, and the main module is then imported and walked
    assert dumps_nofix(f, 3) == h("80 03") + b"c__main__\nkx_only_in_main\n" + h("71 00 2e")


def test_search_with_no_owner_fails_in_main():
    def f():
        pass

    f.__module__ = None
    f.__qualname__ = "kx_owned_by_nobody"
    with pytest.raises(PicklingError) as info:
        _korvex.dumps(f, 3)
    assert str(info.value) == "Can't pickle %r: attribute lookup kx_owned_by_nobody on __main__ failed" % f


class SelfRemovingModule(types.ModuleType):
    """A module whose attribute lookups take it out of sys.modules."""

    def __getattr__(self, name):
        sys.modules.pop(self.__name__, None)
        raise AttributeError(name)


@pytest.mark.leakcheck
def test_search_survives_modules_removed_while_searching(fake_module, patch):
    def f():
        pass

    f.__module__ = None
    f.__qualname__ = "kx_searched_late"
    for i in range(5):
        patch.set(sys.modules, "kx_vanishing_%d" % i, SelfRemovingModule("kx_vanishing_%d" % i))
    fake_module("kx_late_owner", kx_searched_late=f)
    assert dumps_nofix(f, 3) == h("80 03") + b"ckx_late_owner\nkx_searched_late\n" + h("71 00 2e")


# ---------------------------------------------------------------- identifiers

@pytest.mark.leakcheck
def test_non_ascii_global_name_protocol2():
    with pytest.raises(PicklingError) as info:
        _korvex.dumps(fé, 2)
    assert str(info.value) == "can't pickle global identifier 'fé' using pickle protocol 2"


@pytest.mark.leakcheck
def test_non_ascii_module_name_protocol0(fake_module):
    def f():
        pass

    f.__module__ = "kx_modé"
    f.__qualname__ = "f"
    fake_module("kx_modé", f=f)
    with pytest.raises(PicklingError) as info:
        _korvex.dumps(f, 0)
    assert str(info.value) == "can't pickle module identifier 'kx_modé' using pickle protocol 0"
    assert dumps_nofix(f, 3) == h("80 03") + "ckx_modé\nf\n".encode() + h("71 00 2e")


class Named:
    """Written by the name its reduce returns."""

    def __init__(self, name):
        self.name = name

    def __reduce__(self):
        return self.name


@pytest.mark.leakcheck
@pytest.mark.parametrize("protocol", [0, 1, 2, 3])
def test_newline_in_global_name_is_refused(fake_module, protocol):
    obj = Named("kx\ncos\nR")
    obj.__module__ = "kx_newline_mod"
    fake_module("kx_newline_mod", **{"kx\ncos\nR": obj})
    f = io.BytesIO()
    p = Pickler(f, protocol, fix_imports=False)
    with pytest.raises(PicklingError) as info:
        p.dump(obj)
    assert str(info.value) == (
        "can't pickle global identifier 'kx\\ncos\\nR' using pickle protocol %d: it contains a newline" % protocol)
    f.seek(0)
    f.truncate()
    p.dump(None)
    assert f.getvalue().endswith(b"N.")


@pytest.mark.leakcheck
def test_newline_in_module_name_is_refused(fake_module):
    def f():
        pass

    f.__module__ = "kx_bad\nmod"
    f.__qualname__ = "f"
    fake_module("kx_bad\nmod", f=f)
    with pytest.raises(PicklingError) as info:
        _korvex.dumps(f, 2, fix_imports=False)
    assert str(info.value) == (
        "can't pickle module identifier 'kx_bad\\nmod' using pickle protocol 2: it contains a newline")


def test_newline_in_name_is_fine_in_protocol4(fake_module):
    obj = Named("kx\nname")
    obj.__module__ = "kx_nl4"
    fake_module("kx_nl4", **{"kx\nname": obj})
    assert _korvex.dumps(obj, 4) == h("80 04") + frame(short_str("kx_nl4") + short_str("kx\nname") + h("93 94 2e"))


# ---------------------------------------------------------------- extension codes

@pytest.fixture
def extension(patch):
    """Registers (module, name) -> code in copyreg's registry for one test."""

    def register(module, name, code):
        patch.set(copyreg._extension_registry, (module, name), code)

    return register


@pytest.mark.parametrize(
    "code, protocol, expected",
    [
        (1, 2, h("80 02 82 01 2e")),
        (255, 3, h("80 03 82 ff 2e")),
        (256, 2, h("80 02 83 00 01 2e")),
        (65535, 4, h("80 04") + frame(h("83 ff ff 2e"))),
        (65536, 2, h("80 02 84 00 00 01 00 2e")),
        (0x7FFFFFFF, 2, h("80 02 84 ff ff ff 7f 2e")),
        (1, 1, b"c" + MOD + b"\nPlain\nq\x00."),
    ],
    ids=["ext1-1", "ext1-255", "ext2-256", "ext2-65535", "ext4-65536", "ext4-max", "p1-global"],
)
def test_extension_codes(extension, code, protocol, expected):
    extension(__name__, "Plain", code)
    assert dumps_nofix(Plain, protocol) == expected


def test_extension_code_is_not_memoized(extension):
    extension(__name__, "Plain", 7)
    assert _korvex.dumps([Plain, Plain], 2) == h("80 02 5d 71 00 28 82 07 82 07 65 2e")


@pytest.mark.leakcheck
@pytest.mark.parametrize(
    "code, template",
    [
        (0, "Can't pickle %r: extension code 0 is out of range"),
        (-3, "Can't pickle %r: extension code -3 is out of range"),
        (2**31, "Can't pickle %r: extension code 2147483648 is out of range"),
        ("1", "Can't pickle %r: extension code '1' isn't an integer"),
    ],
    ids=["zero", "negative", "too-big", "str"],
)
def test_bad_extension_codes(extension, code, template):
    extension(__name__, "Plain", code)
    with pytest.raises(PicklingError) as info:
        _korvex.dumps(Plain, 2)
    assert str(info.value) == template % Plain


def test_huge_extension_code_is_overflow(extension):
    extension(__name__, "Plain", 2**70)
    with pytest.raises(OverflowError):
        _korvex.dumps(Plain, 2)


# ---------------------------------------------------------------- fix_imports

@pytest.fixture
def compat(patch):
    """Temporary entries in the reverse name-compatibility tables."""

    def names(key, value):
        patch.set(_compat_korvex.REVERSE_NAME_MAPPING, key, value)

    def imports(key, value):
        patch.set(_compat_korvex.REVERSE_IMPORT_MAPPING, key, value)

    return types.SimpleNamespace(names=names, imports=imports)


@pytest.mark.parametrize(
    "protocol, fix, expected",
    [
        (2, True, b"ckx_py2_mod\nOldPlain\nq\x00."),
        (0, True, b"ckx_py2_mod\nOldPlain\np0\n."),
        (2, False, b"c" + MOD + b"\nPlain\nq\x00."),
        (3, True, b"c" + MOD + b"\nPlain\nq\x00."),
    ],
    ids=["p2", "p0", "p2-nofix", "p3"],
)
def test_reverse_name_mapping(compat, protocol, fix, expected):
    compat.names((__name__, "Plain"), ("kx_py2_mod", "OldPlain"))
    compat.imports(__name__, "kx_not_used")  # skipped once the pair matched
    out = _korvex.dumps(Plain, protocol, fix_imports=fix)
    assert out == (h("80") + bytes([protocol]) if protocol >= 2 else b"") + expected


def test_reverse_import_mapping(compat):
    compat.imports(__name__, "kx_py2_mod")
    assert _korvex.dumps(Plain, 2) == h("80 02") + b"ckx_py2_mod\nPlain\nq\x00."
    f = io.BytesIO()
    Pickler(f, 1).dump(Plain)
    assert f.getvalue() == b"ckx_py2_mod\nPlain\nq\x00."


def test_builtins_spelled_the_python2_way():
    # the shipped tables map the builtins module to its Python 2 name
    assert _korvex.dumps(len, 2) == h("80 02") + b"c__builtin__\nlen\nq\x00."


@pytest.mark.leakcheck
@pytest.mark.parametrize(
    "table, value, message",
    [
        ("names", ["kx", "x"], "_compat_korvex.REVERSE_NAME_MAPPING values should be 2-tuples, not list"),
        ("names", ("kx",), "_compat_korvex.REVERSE_NAME_MAPPING values should be 2-tuples, not tuple"),
        ("names", ("kx", 1), "_compat_korvex.REVERSE_NAME_MAPPING values should be pairs of str, not (str, int)"),
        ("imports", b"kx", "_compat_korvex.REVERSE_IMPORT_MAPPING values should be strings, not bytes"),
    ],
    ids=["list", "one-tuple", "int-item", "bytes"],
)
def test_bad_compat_values(compat, table, value, message):
    if table == "names":
        compat.names((__name__, "Plain"), value)
    else:
        compat.imports(__name__, value)
    with pytest.raises(RuntimeError) as info:
        _korvex.dumps(Plain, 2)
    assert str(info.value) == message
