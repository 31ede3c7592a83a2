"""The reader's memo: growth, far indices, the memo view and assignment."""
import io
import os
import subprocess
import sys
import textwrap

import pytest

from _korvex import Unpickler, UnpicklingError, loads

REF = 8


def h(s):
    return bytes.fromhex(s)


def unpickler(data="2e"):
    return Unpickler(io.BytesIO(h(data)))


def memo_slots(u):
    base = unpickler().__sizeof__()
    return 32 + (u.__sizeof__() - base) // REF


def test_binput_40_grows_to_80_slots():
    u = unpickler("8c 01 78 71 28 2e")
    u.load()
    assert memo_slots(u) == 80
    assert u.memo.copy() == {40: "x"}


def test_copy_is_ascending_int_keys():
    # a at 3, b at 1, c at 0 (stored in that order)
    u = unpickler("8c 01 61 71 03 8c 01 62 71 01 8c 01 63 71 00 87 2e")
    assert u.load() == ("a", "b", "c")
    copy = u.memo.copy()
    assert list(copy.items()) == [(0, "c"), (1, "b"), (3, "a")]


def test_view_is_live_and_not_a_mapping():
    u = unpickler("4b 05 94 2e")
    view = u.memo
    u.load()
    assert view.copy() == {0: 5}
    with pytest.raises(TypeError):
        len(view)
    with pytest.raises(TypeError):
        view[0]
    with pytest.raises(TypeError):
        hash(view)
    assert u.memo is not view


def test_clear_keeps_capacity_and_restarts_memoize():
    u = Unpickler(io.BytesIO(h("8c 01 78 71 28 2e 4b 01 94 2e")))
    u.load()
    size = u.__sizeof__()
    u.memo.clear()
    assert u.memo.copy() == {}
    assert u.__sizeof__() == size
    u.load()
    assert u.memo.copy() == {0: 1}


def test_reduce_gives_a_dict():
    u = unpickler("4b 05 94 2e")
    u.load()
    assert u.memo.__reduce__() == (dict, ({0: 5},))


class TestAssignment:
    def test_dict_with_index_5(self):
        u = unpickler()
        obj = object()
        u.memo = {5: obj}
        assert memo_slots(u) == 10
        assert u.memo.copy() == {5: obj}

    def test_dict_entries_are_fetched_and_memoize_continues(self):
        u = unpickler("68 01 94 68 02 86 2e")
        u.memo = {0: "a", 1: "b"}
        # MEMOIZE stores at the number of entries (2), then BINGET 2 finds it
        assert u.load() == ("b", "b")
        assert u.memo.copy() == {0: "a", 1: "b", 2: "b"}

    def test_bool_key_counts_as_int(self):
        u = unpickler()
        u.memo = {True: "t"}
        assert u.memo.copy() == {1: "t"}

    def test_empty_dict_then_store_at_zero(self):
        u = unpickler("4e 71 00 2e")
        u.memo = {}
        u.load()
        assert u.memo.copy() == {0: None}

    def test_from_another_view_copies(self):
        a = unpickler("8c 01 78 71 28 2e")
        a.load()
        b = unpickler("4e 71 00 2e")
        b.memo = a.memo
        assert b.memo.copy() == {40: "x"}
        assert b.__sizeof__() == a.__sizeof__()
        b.load()
        assert a.memo.copy() == {40: "x"}
        assert b.memo.copy() == {0: None, 40: "x"}

    def test_own_view(self):
        u = unpickler("8c 01 78 71 03 2e")
        u.load()
        u.memo = u.memo
        assert u.memo.copy() == {3: "x"}

    @pytest.mark.parametrize(
        "value, exc, message",
        [
            ([], TypeError, "'memo' attribute must be an UnpicklerMemoProxy object or dict, not list"),
            ({"a": 1}, TypeError, "memo key must be integers"),
            ({-1: 1}, ValueError, "memo key must be positive integers."),
            ({0: 1, 1.0: 2}, TypeError, "memo key must be integers"),
        ],
        ids=["list", "str-key", "negative-key", "float-key-after-good"],
    )
    @pytest.mark.leakcheck
    def test_errors_keep_the_old_memo(self, value, exc, message):
        u = unpickler("4e 71 02 2e")
        u.load()
        with pytest.raises(exc) as info:
            u.memo = value
        assert type(info.value) is exc and str(info.value) == message
        assert u.memo.copy() == {2: None}

    def test_key_too_large(self):
        u = unpickler()
        with pytest.raises(OverflowError):
            u.memo = {2**70: 1}

    def test_delete(self):
        u = unpickler()
        with pytest.raises(TypeError) as info:
            del u.memo
        assert str(info.value) == "attribute deletion is not supported"


class TestFarIndices:
    """Indices far beyond the entries stored go to a side table, not a huge array."""

    FAR = "00 00 00 80"  # 2**31 as uint4

    def test_far_store_and_fetch(self):
        # NONE LONG_BINPUT 2**31 POP LONG_BINGET 2**31
        u = unpickler(f"8c 01 78 72 {self.FAR} 30 6a {self.FAR} 2e")
        assert u.load() == "x"
        assert u.memo.copy() == {2**31: "x"}
        assert memo_slots(u) < 64

    def test_far_entries_sorted_after_dense_ones(self):
        # 'b' at 2**31 + 1, 'a' at 2**31, None at 0
        u = unpickler("8c 01 62 72 01 00 00 80 8c 01 61 72 00 00 00 80 4e 71 00 2e")
        u.load()
        assert list(u.memo.copy()) == [0, 2**31, 2**31 + 1]

    def test_missing_far_index(self):
        with pytest.raises(UnpicklingError) as info:
            loads(h(f"4e 72 {self.FAR} 6a 01 00 00 80 2e"))
        assert str(info.value) == "Memo value not found at index 2147483649"

    def test_replacing_a_far_entry_keeps_count(self):
        u = unpickler(f"4b 01 72 {self.FAR} 4b 02 72 {self.FAR} 94 2e")
        u.load()
        # two distinct entries: the far one (replaced) and MEMOIZE at index 1
        assert u.memo.copy() == {1: 2, 2**31: 2}

    def test_dense_growth_takes_far_entries_in(self):
        # index 3000 is far for an empty memo; 1500 dense stores bring it in range
        stores = "".join("4e 72 " + i.to_bytes(4, "little").hex() + " 30 " for i in range(1500))
        data = "8c 01 78 72 " + (3000).to_bytes(4, "little").hex() + " 30 " + stores + \
            "6a " + (3000).to_bytes(4, "little").hex() + " 2e"
        u = unpickler(data)
        assert u.load() == "x"
        copy = u.memo.copy()
        assert copy[3000] == "x" and len(copy) == 1501
        assert list(copy) == sorted(copy)

    def test_many_far_entries_stay_proportional(self):
        n = 2000
        data = "".join("4e 72 " + (2**31 + 7919 * i).to_bytes(4, "little").hex() + " " for i in range(n))
        u = unpickler(data + "2e")
        u.load()
        assert len(u.memo.copy()) == n
        assert u.__sizeof__() < unpickler().__sizeof__() + n * 64

    def test_far_dict_assignment_and_text_get(self):
        u = unpickler("67 31 30 39 39 35 31 31 36 32 37 37 37 36 0a 2e")  # GET 1099511627776
        u.memo = {2**40: "far"}
        assert u.load() == "far"
        assert memo_slots(u) < 64

    def test_copy_between_unpicklers_keeps_far_entries(self):
        a = unpickler(f"8c 01 78 72 {self.FAR} 2e")
        a.load()
        b = unpickler(f"6a {self.FAR} 2e")
        b.memo = a.memo
        assert b.load() == "x"

    @pytest.mark.skipif(
        "asan" in os.environ.get("LD_PRELOAD", "") or not sys.platform.startswith("linux"),
        reason="address-space limit is incompatible with the sanitizer runtime",
    )
    def test_far_index_under_memory_limit(self):
        # Under a 512 MiB address-space cap, a six-byte store at index near 2**32
        # must not try to allocate an array for it.
        code = textwrap.dedent(
            """
            import resource, sys
            import _korvex
            cap = 512 * 1024 * 1024
            resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
            data = bytes.fromhex("4e 72 fe ff ff ff 6a fe ff ff ff 72 00 00 00 80 2e")
            for _ in range(3):
                assert _korvex.loads(data) is None
            u = _korvex.Unpickler.__new__(_korvex.Unpickler)
            u.memo = {2**62: 1}
            print("ok")
            """
        )
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "ok"
