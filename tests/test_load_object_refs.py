"""Extension codes with the shared cache, and persistent ids through persistent_load."""
import copyreg
import io

import pytest

from _korvex import Unpickler, UnpicklingError, loads


def h(s):
    return bytes.fromhex(s)


def assert_usable(u):
    u.__init__(io.BytesIO(h("4b 07 2e")))
    assert u.load() == 7


@pytest.fixture
def registered():
    """builtins.len, builtins.abs and builtins.min under codes of each width."""
    codes = [("len", 0xF0), ("abs", 0xABCD), ("min", 0x12345678)]
    for name, code in codes:
        copyreg.add_extension("builtins", name, code)
    yield dict(codes)
    for name, code in codes:
        copyreg.remove_extension("builtins", name, code)


class TestExtension:
    @pytest.mark.leakcheck
    @pytest.mark.parametrize("stream, expected", [
        ("80 02 82 f0 2e", len),
        ("80 02 83 cd ab 2e", abs),
        ("80 02 84 78 56 34 12 2e", min),
    ], ids=["ext1", "ext2", "ext4"])
    def test_codes(self, registered, stream, expected):
        assert loads(h(stream)) is expected

    def test_resolved_once_then_cached(self, registered):
        assert loads(h("80 02 82 f0 2e")) is len
        assert copyreg._extension_cache[0xF0] is len
        # what the cache holds is what the next read gets, with no lookup
        marker = object()
        copyreg._extension_cache[0xF0] = marker
        assert loads(h("80 02 82 f0 2e")) is marker

    @pytest.mark.leakcheck
    @pytest.mark.parametrize("stream, exc, message", [
        ("82 00 2e", UnpicklingError, "EXT specifies code <= 0"),
        ("83 00 00 2e", UnpicklingError, "EXT specifies code <= 0"),
        ("84 00 00 00 00 2e", UnpicklingError, "EXT specifies code <= 0"),
        ("84 ff ff ff ff 2e", UnpicklingError, "EXT specifies code <= 0"),
        ("84 00 00 00 80 2e", UnpicklingError, "EXT specifies code <= 0"),
        ("82 f1 2e", ValueError, "unregistered extension code 241"),
        ("83 ff ff 2e", ValueError, "unregistered extension code 65535"),
        ("84 ff ff ff 7f 2e", ValueError, "unregistered extension code 2147483647"),
        ("82", UnpicklingError, "pickle data was truncated"),
        ("84 01 00", UnpicklingError, "pickle data was truncated"),
    ], ids=["ext1-0", "ext2-0", "ext4-0", "ext4-minus-1", "ext4-min", "ext1-unregistered",
            "ext2-unregistered", "ext4-unregistered", "ext1-truncated", "ext4-truncated"])
    def test_errors(self, registered, stream, exc, message):
        u = Unpickler(io.BytesIO(h(stream)))
        with pytest.raises(exc) as info:
            u.load()
        assert str(info.value) == message
        assert_usable(u)

    @pytest.fixture(params=[("builtins",), ("builtins", "len", "x"), ["builtins", "len"],
                            (b"builtins", "len"), ("builtins", None)],
                    ids=["1-tuple", "3-tuple", "list", "bytes", "none"])
    def malformed_entry(self, request):
        copyreg._inverted_registry[0xF2] = request.param
        yield request.param
        del copyreg._inverted_registry[0xF2]

    @pytest.mark.leakcheck
    def test_malformed_registry_entry(self, malformed_entry):
        with pytest.raises(ValueError) as info:
            loads(h("82 f2 2e"))
        assert str(info.value) == "_inverted_registry[242] isn't a 2-tuple of strings"
        assert 0xF2 not in copyreg._extension_cache

    def test_entry_names_outlive_the_registry_entry(self, monkeypatch):
        # the override removes the entry, the only owner of the names in use
        monkeypatch.setitem(copyreg._inverted_registry, 0xF3, ("".join(["buil", "tins"]), "".join(["l", "en"])))
        seen = []

        class Dropping(Unpickler):
            def find_class(self, module_name, global_name):
                copyreg._inverted_registry.pop(0xF3, None)
                seen.append((module_name, global_name))
                return super().find_class(module_name, global_name)

        try:
            assert Dropping(io.BytesIO(h("82 f3 2e"))).load() is len
            assert seen == [("builtins", "len")]
        finally:
            copyreg._extension_cache.pop(0xF3, None)

    def test_find_class_failure_leaves_no_cache_entry(self, registered):
        class Refusing(Unpickler):
            def find_class(self, module_name, global_name):
                raise UnpicklingError("no")

        with pytest.raises(UnpicklingError, match="^no$"):
            Refusing(io.BytesIO(h("82 f0 2e"))).load()
        assert 0xF0 not in copyreg._extension_cache


class Hooked(Unpickler):
    def persistent_load(self, pid):
        return ("loaded", pid, self)


class Raising(Unpickler):
    def persistent_load(self, pid):
        raise KeyError(pid)


class TestPersistentId:
    @pytest.mark.leakcheck
    @pytest.mark.parametrize("stream, pid", [
        # PERSID 'abc'
        ("50 61 62 63 0a 2e", "abc"),
        ("50 0a 2e", ""),
        # BININT1 5 BINPERSID
        ("4b 05 51 2e", 5),
        ("28 4b 01 74 51 2e", (1,)),
    ], ids=["persid", "persid-empty", "binpersid", "binpersid-tuple"])
    def test_subclass_method(self, stream, pid):
        u = Hooked(io.BytesIO(h(stream)))
        assert u.load() == ("loaded", pid, u)

    @pytest.mark.leakcheck
    def test_assigned_callable(self):
        u = Unpickler(io.BytesIO(h("50 61 62 63 0a 4b 05 51 86 2e")))
        u.persistent_load = lambda pid: [pid]
        assert u.load() == (["abc"], [5])

    def test_hook_replacing_itself(self):
        u = Unpickler(io.BytesIO(h("50 61 0a 50 62 0a 86 2e")))

        def first(pid):
            u.persistent_load = lambda p: "second " + p
            del_first()
            return "first " + pid

        def del_first():
            nonlocal first
            first = None

        u.persistent_load = first
        assert u.load() == ("first a", "second b")

    @pytest.mark.leakcheck
    @pytest.mark.parametrize("stream", ["50", "51", "4e 51 2e"], ids=["persid", "binpersid-empty", "binpersid"])
    def test_no_hook(self, stream):
        # reported before a line is read or a value popped
        u = Unpickler(io.BytesIO(h(stream)))
        with pytest.raises(UnpicklingError) as info:
            u.load()
        assert str(info.value) == ("A load persistent id instruction was encountered,\n"
                                   "but no persistent_load function was specified.")
        assert_usable(u)

    @pytest.mark.leakcheck
    @pytest.mark.parametrize("stream, message", [
        ("50 ff 0a 2e", "persistent IDs in protocol 0 must be ASCII strings"),
        ("50 61 62", "pickle data was truncated"),
        ("51 2e", "unpickling stack underflow"),
        ("28 51 2e", "unexpected MARK found"),
    ], ids=["persid-not-ascii", "persid-unterminated", "binpersid-empty", "binpersid-mark"])
    def test_errors(self, stream, message):
        u = Hooked(io.BytesIO(h(stream)))
        with pytest.raises(UnpicklingError) as info:
            u.load()
        assert str(info.value) == message
        assert_usable(u)

    @pytest.mark.leakcheck
    def test_hook_raising(self):
        u = Raising(io.BytesIO(h("4b 05 51 2e")))
        with pytest.raises(KeyError):
            u.load()
        assert_usable(u)
