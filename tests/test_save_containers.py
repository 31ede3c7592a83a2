"""Tuples, lists, dicts, sets and frozensets: shapes, batches, memo points, mutation."""
import io

import pytest

import _korvex
from _korvex import Pickler

MOD = __name__.encode()


def h(s):
    return bytes.fromhex(s)


def frame(body):
    if len(body) < 4:
        return body
    return b"\x95" + len(body).to_bytes(8, "little") + body


def dumps_nofix(obj, protocol):
    return _korvex.dumps(obj, protocol, fix_imports=False)


def ints(n):
    """BININT1 0 n times."""
    return "4b 00 " * n


# ---------------------------------------------------------------- tuples

@pytest.mark.parametrize(
    "value, protocol, expected",
    [
        ((), 0, b"(t."),
        ((), 1, h("29 2e")),
        ([(), ()], 2, h("80 02 5d 71 00 28 29 29 65 2e")),  # never memoized
        ((1, 2), 2, h("80 02 4b 01 4b 02 86 71 00 2e")),
        ((1,), 2, h("80 02 4b 01 85 71 00 2e")),
        ((1, 2, 3), 3, h("80 03 4b 01 4b 02 4b 03 87 71 00 2e")),
        ((1, 2, 3, 4), 2, h("80 02 28 4b 01 4b 02 4b 03 4b 04 74 71 00 2e")),
        ((1, 2), 1, h("28 4b 01 4b 02 74 71 00 2e")),
        ((1,), 0, b"(I1\ntp0\n."),
        ((1, 2), 4, h("80 04") + frame(h("4b 01 4b 02 86 94 2e"))),
    ],
    ids=["empty-p0", "empty-p1", "two-empty", "pair-p2", "one-p2", "three-p3", "four-p2", "pair-p1", "one-p0",
         "pair-p4"],
)
def test_tuple_forms(value, protocol, expected):
    assert _korvex.dumps(value, protocol) == expected


def recursive_tuple():
    t = ([],)
    t[0].append(t)
    return t


@pytest.mark.parametrize(
    "protocol, expected",
    [
        # EMPTY_LIST q0; inner t: BINGET 0, TUPLE1, q1; APPEND; outer: POP, BINGET 1
        (2, h("80 02 5d 71 00 68 00 85 71 01 61 30 68 01 2e")),
        # the outer tuple has a MARK: POP_MARK drops items and mark at once
        (1, h("28 5d 71 00 28 68 00 74 71 01 61 31 68 01 2e")),
        # protocol 0 has no POP_MARK: one POP per item plus one for the mark
        (0, b"((lp0\n(g0\ntp1\na00g1\n."),
        (4, h("80 04") + frame(h("5d 94 68 00 85 94 61 30 68 01 2e"))),
    ],
    ids=["p2", "p1", "p0", "p4"],
)
def test_recursive_tuple_is_repaired(protocol, expected):
    assert _korvex.dumps(recursive_tuple(), protocol) == expected


def test_recursive_four_tuple_protocol2_uses_pop_mark():
    lst = []
    t = (lst, 1, 2, 3)
    lst.append(t)
    # MARK, list q0, inner: MARK h0 K1 K2 K3 TUPLE q1, APPEND, K1 K2 K3, POP_MARK, h1
    assert _korvex.dumps(t, 2) == h(
        "80 02 28 5d 71 00 28 68 00 4b 01 4b 02 4b 03 74 71 01 61 4b 01 4b 02 4b 03 31 68 01 2e")


# ---------------------------------------------------------------- lists

@pytest.mark.parametrize(
    "value, protocol, expected",
    [
        ([], 2, h("80 02 5d 71 00 2e")),
        ([1], 2, h("80 02 5d 71 00 4b 01 61 2e")),
        ([1, 2], 2, h("80 02 5d 71 00 28 4b 01 4b 02 65 2e")),
        ([], 0, b"(lp0\n."),
        ([1, 2], 0, b"(lp0\nI1\naI2\na."),
        ([1, 2], 1, h("5d 71 00 28 4b 01 4b 02 65 2e")),
        ([1], 4, h("80 04") + frame(h("5d 94 4b 01 61 2e"))),
    ],
    ids=["empty", "one", "two", "empty-p0", "two-p0", "two-p1", "one-p4"],
)
def test_list_forms(value, protocol, expected):
    assert _korvex.dumps(value, protocol) == expected


@pytest.mark.parametrize(
    "n, body",
    [
        (1000, "28" + ints(1000) + "65"),
        (1001, "28" + ints(1000) + "65 28" + ints(1) + "65"),
        (2000, "28" + ints(1000) + "65 28" + ints(1000) + "65"),
    ],
    ids=["1000", "1001", "2000"],
)
def test_list_batches(n, body):
    assert _korvex.dumps([0] * n, 2) == h("80 02 5d 71 00" + body + "2e")


def test_self_containing_list():
    a = []
    a.append(a)
    assert _korvex.dumps(a, 2) == h("80 02 5d 71 00 68 00 61 2e")
    assert _korvex.dumps(a, 0) == b"(lp0\ng0\na."


# Items whose reduce changes the container they are in.
class Appender:
    def __init__(self, target, extra):
        self.target, self.extra = target, extra

    def __reduce__(self):
        self.target.append(self.extra)
        self.target = None
        return (ident, (1,))


class Clearer:
    def __init__(self, target):
        self.target = target

    def __reduce__(self):
        target, self.target = self.target, None
        target.clear()  # drops the list's (or dict's, set's) reference to self
        return (ident, (1,))


def ident(x):
    return x


IDENT_P2 = b"c" + MOD + b"\nident\n"


def test_list_growing_while_written_writes_new_items():
    lst = [0]
    lst.append(Appender(lst, 7))
    # MARK K0, the appender: GLOBAL ident q1 K1 TUPLE1 q2 REDUCE q3, then the appended 7
    assert dumps_nofix(lst, 2) == (h("80 02 5d 71 00 28 4b 00") + IDENT_P2
                                   + h("71 01 4b 01 85 71 02 52 71 03 4b 07 65 2e"))


@pytest.mark.leakcheck
def test_list_emptied_by_its_own_item():
    lst = []
    lst.extend([Clearer(lst), 5])
    # the item is held while it is written; the shrunken list ends the loop
    assert dumps_nofix(lst, 2) == (h("80 02 5d 71 00 28") + IDENT_P2
                                   + h("71 01 4b 01 85 71 02 52 71 03 65 2e"))


# ---------------------------------------------------------------- dicts

@pytest.mark.parametrize(
    "value, protocol, expected",
    [
        ({}, 2, h("80 02 7d 71 00 2e")),
        ({1: 2}, 2, h("80 02 7d 71 00 4b 01 4b 02 73 2e")),
        ({1: 2, 3: 4}, 2, h("80 02 7d 71 00 28 4b 01 4b 02 4b 03 4b 04 75 2e")),
        ({}, 0, b"(dp0\n."),
        ({1: 2, 3: 4}, 0, b"(dp0\nI1\nI2\nsI3\nI4\ns."),
        ({1: 2}, 1, h("7d 71 00 4b 01 4b 02 73 2e")),
    ],
    ids=["empty", "one", "two", "empty-p0", "two-p0", "one-p1"],
)
def test_dict_forms(value, protocol, expected):
    assert _korvex.dumps(value, protocol) == expected


def pairs(n):
    return "".join("4d %s 4b 00 " % i.to_bytes(2, "little").hex() for i in range(256, 256 + n))


@pytest.mark.parametrize(
    "n, body",
    [
        # a full last batch is followed by an empty MARK SETITEMS
        (1000, "28" + pairs(1000) + "75 28 75"),
        (1001, "28" + pairs(1000) + "75 28" + pairs(1001)[len(pairs(1000)):] + "75"),
    ],
    ids=["1000", "1001"],
)
def test_dict_batches(n, body):
    value = {k: 0 for k in range(256, 256 + n)}
    assert _korvex.dumps(value, 2) == h("80 02 7d 71 00" + body + "2e")


def test_self_containing_dict():
    d = {}
    d[1] = d
    assert _korvex.dumps(d, 2) == h("80 02 7d 71 00 4b 01 68 00 73 2e")


class KeyAdder:
    def __init__(self, target):
        self.target = target

    def __reduce__(self):
        if self.target is not None:
            self.target["added"] = 1
            self.target = None
        return (ident, (1,))


@pytest.mark.leakcheck
@pytest.mark.parametrize("make", [
    lambda d: {"a": KeyAdder(d), "b": 2},
    lambda d: {"a": Clearer(d), "b": 2},
], ids=["grows", "emptied"])
def test_dict_changed_size_fails_after_batch(make):
    d = {}
    d.update(make(d))
    f = io.BytesIO()
    p = Pickler(f, 2)
    with pytest.raises(RuntimeError) as info:
        p.dump(d)
    assert str(info.value) == "dictionary changed size during iteration"
    f.seek(0)
    f.truncate()
    p.clear_memo()
    p.dump({})
    assert f.getvalue() == h("80 02 7d 71 00 2e")


def test_single_pair_dict_is_not_size_checked():
    d = {}
    d["a"] = KeyAdder(d)
    out = dumps_nofix(d, 2)
    assert out.startswith(h("80 02 7d 71 00 58 01 00 00 00 61 71 01") + IDENT_P2)
    assert out.endswith(h("52 71 04 73 2e"))


# ---------------------------------------------------------------- sets and frozensets

@pytest.mark.parametrize(
    "value, protocol, expected",
    [
        (set(), 4, h("80 04 8f 94 2e")),
        ({1}, 4, h("80 04") + frame(h("8f 94 28 4b 01 90 2e"))),
        ({1}, 3, h("80 03 63") + b"builtins\nset\n" + h("71 00 5d 71 01 4b 01 61 85 71 02 52 71 03 2e")),
        (set(), 2, h("80 02 63") + b"builtins\nset\n" + h("71 00 5d 71 01 85 71 02 52 71 03 2e")),
        (frozenset(), 4, h("80 04") + frame(h("28 91 94 2e"))),
        (frozenset([1]), 4, h("80 04") + frame(h("28 4b 01 91 94 2e"))),
        (frozenset([1]), 3, h("80 03 63") + b"builtins\nfrozenset\n" + h("71 00 5d 71 01 4b 01 61 85 71 02 52 71 03 2e")),
        (frozenset([1]), 0, b"cbuiltins\nfrozenset\np0\n((lp1\nI1\natp2\nRp3\n."),
    ],
    ids=["empty-set-p4", "set-p4", "set-p3", "empty-set-p2", "empty-fs-p4", "fs-p4", "fs-p3", "fs-p0"],
)
def test_set_forms(value, protocol, expected):
    assert dumps_nofix(value, protocol) == expected


def test_set_batches_of_1000():
    value = set(range(1000))
    out = _korvex.dumps(value, 4)
    # EMPTY_SET MEMOIZE, one full batch, then an empty MARK ADDITEMS; STOP
    assert out.endswith(h("90 28 90 2e"))
    assert out.count(h("28")) >= 2


def test_set_memoized_before_items_and_fetched():
    s = {1}
    assert _korvex.dumps([s, s], 4) == h("80 04") + frame(h("5d 94 28 8f 94 28 4b 01 90 68 01 65 2e"))


class SetItem:
    def __init__(self, target):
        self.target = target

    def __hash__(self):
        return 1

    def __reduce__(self):
        target, self.target = self.target, None
        if target is not None:
            target.add("grown")
        return (ident, (1,))


@pytest.mark.leakcheck
@pytest.mark.parametrize("change", ["grow", "clear"])
def test_set_changed_size(change):
    s = set()
    if change == "grow":
        s.add(SetItem(s))
    else:
        s.add(Clearer(s))
        s.add(2)
    with pytest.raises(RuntimeError) as info:
        _korvex.dumps(s, 4)
    assert str(info.value) == "set changed size during iteration"


class Node:
    """Holds a frozenset that contains the node itself, through its state."""

    def __reduce__(self):
        return (Node, (), {"fs": self.fs})


def test_recursive_frozenset_is_repaired():
    node = Node()
    node.fs = frozenset([node])
    sg = h("8c") + bytes([len(MOD)]) + MOD + h("94 8c 04") + b"Node" + h("94 93 94")
    # MARK; node: Node q1..; ) R q3; state {'fs': <fs again: MARK h3 FROZENSET q6>} BUILD; POP_MARK h6
    body = (h("28") + sg + h("29 52 94 7d 94 8c 02") + b"fs" + h("94 28 68 03 91 94 73 62 31 68 06 2e"))
    assert _korvex.dumps(node.fs, 4) == h("80 04") + frame(body)
