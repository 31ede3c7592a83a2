"""What a caller sees of the writer's memo: copy() order, sizes, indices, across dumps, clears and assignments."""
import io
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from _korvex import Pickler

RECORD = 32  # mask, used, allocated, entries
SLOT = 16  # a key pointer and an index
MASK64 = (1 << 64) - 1


class ClassicMemo:
    """The memo as one open-addressing array of (key, index) slots: first slot
    at the address shifted by 3, then i = 5*i + perturb + 1 with perturb
    shifted right by 5 after each miss; grown at used*3 >= allocated*2 to the
    power of two at least 4*used (2*used above 50000), re-inserting in slot
    order; emptied in place without shrinking."""

    def __init__(self):
        self.slots = [None] * 8
        self.used = 0
        self.next_index = 0

    def _lookup(self, slots, addr):
        mask = len(slots) - 1
        h = addr >> 3
        i = h & mask
        if slots[i] is None or slots[i][0] == addr:
            return i
        perturb = h
        while True:
            i = (5 * i + perturb + 1) & MASK64
            if slots[i & mask] is None or slots[i & mask][0] == addr:
                return i & mask
            perturb >>= 5

    def find(self, obj):
        slot = self.slots[self._lookup(self.slots, id(obj))]
        return None if slot is None else slot[1]

    def store(self, obj, value):
        i = self._lookup(self.slots, id(obj))
        if value >= self.next_index:
            self.next_index = value + 1
        if self.slots[i] is not None:
            self.slots[i] = (id(obj), value, obj)
            return
        self.slots[i] = (id(obj), value, obj)
        self.used += 1
        self.next_index = max(self.next_index, self.used)
        if self.used * 3 >= len(self.slots) * 2:
            requested = self.used * 4 if self.used <= 50000 else self.used * 2
            size = 8
            while size < requested:
                size *= 2
            bigger = [None] * size
            for slot in self.slots:
                if slot is not None:
                    bigger[self._lookup(bigger, slot[0])] = slot
            self.slots = bigger

    def memo_put(self, obj):
        self.store(obj, self.next_index)

    def clear(self):
        self.slots = [None] * len(self.slots)
        self.used = 0
        self.next_index = 0

    def copy(self):
        return [(slot[0], (slot[1], slot[2])) for slot in self.slots if slot is not None]

    def duplicate(self):
        other = ClassicMemo()
        other.slots = list(self.slots)
        other.used = self.used
        other.next_index = self.next_index
        return other


def dump_into(p, model, obj):
    """Dumps nested lists with p and records what memo_put stores: a list
    when its EMPTY_LIST is written, before its items."""
    p.dump(obj)

    def save(lst):
        if model.find(lst) is None:
            model.memo_put(lst)
            for item in lst:
                save(item)

    save(obj)


def fresh_pickler():
    p = Pickler(io.BytesIO(), 2)
    p.dump(None)  # hands its output buffer over: from now on only the memo counts in its size
    return p


def assert_same(p, model):
    assert list(p.memo.copy().items()) == model.copy()
    assert p.__sizeof__() == Pickler.__basicsize__ + RECORD + SLOT * len(model.slots)


@pytest.mark.parametrize("count", [1, 5, 6, 21, 22, 85, 86, 341, 342, 1365, 1366, 3000])
def test_copy_order_and_size_after_a_dump(count):
    p, model = fresh_pickler(), ClassicMemo()
    keep = [[] for _ in range(count - 1)]
    dump_into(p, model, keep)
    assert model.used == count
    assert_same(p, model)


def test_fresh_pickler_size():
    p = Pickler(io.BytesIO(), 2)
    # the 4096-byte output buffer of a Pickler that has not dumped yet
    assert p.__sizeof__() == Pickler.__basicsize__ + RECORD + SLOT * 8 + sys.getsizeof(b"\0" * 4096)


def test_clear_keeps_the_grown_layout():
    p, model = fresh_pickler(), ClassicMemo()
    first = [[] for _ in range(100)]
    dump_into(p, model, first)
    p.clear_memo()
    model.clear()
    assert_same(p, model)
    second = [[] for _ in range(40)]
    dump_into(p, model, second)
    # 41 entries in the 512 slots the first dump left, indices from 0 again
    assert len(model.slots) == 512
    assert sorted(v[0] for _, v in p.memo.copy().items()) == list(range(41))
    assert_same(p, model)


def test_assignment_from_a_dict_with_repeats_and_gaps():
    p, model = fresh_pickler(), ClassicMemo()
    objs = [[] for _ in range(30)]
    memo = {}
    for i, o in enumerate(objs):
        memo["k%d" % i] = (3 * i + 7, o)
    memo["again"] = (1, objs[4])  # a repeat: its index changes, its slot does not
    p.memo = memo
    for i, o in enumerate(objs):
        model.store(o, 3 * i + 7)
    model.store(objs[4], 1)
    assert_same(p, model)
    extra = [[] for _ in range(10)]
    dump_into(p, model, extra)
    assert p.memo.copy()[id(extra)][0] == 3 * 29 + 7 + 1
    assert_same(p, model)


def test_assignment_from_a_view_copies_the_layout():
    a, model = fresh_pickler(), ClassicMemo()
    objs = [[] for _ in range(50)]
    dump_into(a, model, objs)
    b = fresh_pickler()
    b.memo = a.memo
    copy = model.duplicate()
    a.clear_memo()
    model.clear()
    more = [[] for _ in range(200)]
    dump_into(b, copy, more)
    assert_same(b, copy)
    assert_same(a, model)


def test_dump_fetches_by_the_assigned_index():
    p = fresh_pickler()
    x = []
    p.memo = {0: (300, x)}
    f = io.BytesIO()
    p2 = Pickler(f, 2)
    p2.memo = p.memo
    p2.dump([x])
    # PROTO 2, EMPTY_LIST, LONG_BINPUT 301, LONG_BINGET 300, APPEND, STOP
    assert f.getvalue() == bytes.fromhex("80 02 5d 72 2d 01 00 00 6a 2c 01 00 00 61 2e")


operation = st.one_of(
    st.tuples(st.just("dump"), st.integers(0, 120), st.lists(st.integers(0, 10 ** 6), max_size=5)),
    st.tuples(st.just("clear")),
    st.tuples(st.just("assign_dict"), st.lists(st.tuples(st.integers(0, 10 ** 6), st.integers(0, 500)),
                                               max_size=40)),
    st.tuples(st.just("assign_view")),
)


@settings(max_examples=60)
@given(st.lists(operation, max_size=12))
def test_memo_matches_the_classic_table(ops):
    p, model = fresh_pickler(), ClassicMemo()
    pool = []  # every object ever handed to the memo, kept alive
    for op in ops:
        if op[0] == "dump":
            _, new, old = op
            items = [[] for _ in range(new)] + [pool[i % len(pool)] for i in old if pool]
            pool.extend(items)
            pool.append(items)
            dump_into(p, model, items)
        elif op[0] == "clear":
            p.clear_memo()
            model.clear()
        elif op[0] == "assign_dict":
            if not pool:
                continue
            memo = {}
            model = ClassicMemo()
            for n, (which, index) in enumerate(op[1]):
                obj = pool[which % len(pool)]
                memo[n] = (index, obj)
                model.store(obj, index)
            p.memo = memo
        else:
            other = fresh_pickler()
            other.memo = p.memo
            p = other
            model = model.duplicate()
        assert_same(p, model)
