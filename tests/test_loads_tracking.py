"""Collector tracking of what a load makes: as the interpreter leaves it once the load ends, with hooks that collect, inspect and mutate mid-load, and failed and long loads."""
import gc
import io
import weakref

import pytest

import _korvex
from _korvex import Unpickler, loads


def h(s):
    return bytes.fromhex(s)


def text(s):
    return s.encode("ascii")


def short_str(s):
    data = s.encode("utf-8")
    return h("8c") + bytes([len(data)]) + data


def global_op(name):
    return h("63") + text(__name__) + h("0a") + text(name) + h("0a")


class Node:
    pass


REFS = []
SEEN = []


def keep(*args):
    SEEN.extend(args)
    return args


class Recorded:
    """Keeps a weak reference to every instance __setstate__ sees, then applies the state."""

    def __setstate__(self, state):
        REFS.append(weakref.ref(self))
        self.__dict__.update(state)


class Grows:
    """Puts a list into the state dict it is handed and keeps the dict."""

    def __setstate__(self, state):
        gc.collect()
        state["extra"] = []
        self.state = state


def collecting(*args):
    """A reconstructor that starts a full collection and inspects the collector."""
    gc.collect()
    gc.get_objects()
    for a in args:
        gc.get_referrers(a)
        gc.get_referents(a)
    return list(args)


class CollectingUnpickler(Unpickler):
    def find_class(self, module, name):
        gc.collect()
        return super().find_class(module, name)

    def persistent_load(self, pid):
        gc.collect()
        return [pid]


# (stream, how to reach the object in the result, tracked after the load)
# Lists, sets and instances are always tracked; a dict only once it holds
# something that can be part of a cycle; a tuple of atoms (or of untracked
# tuples) is untracked as the collector would leave it.
TRACKING = [
    pytest.param(h("80 02 5d 71 00 28 4b 01 4b 02 65 2e"), lambda r: r, True, id="list-appends"),
    pytest.param(h("80 02 28 4b 01 6c 2e"), lambda r: r, True, id="list-mark"),
    pytest.param(h("80 04 8f 94 28 4b 01 90 2e"), lambda r: r, True, id="set"),
    pytest.param(h("80 02 7d 71 00 2e"), lambda r: r, False, id="empty-dict"),
    pytest.param(h("80 02 7d 71 00 28 58 01 00 00 00 61 4b 01 75 2e"), lambda r: r, False, id="dict-of-atoms"),
    pytest.param(h("80 02 7d 71 00 28 58 01 00 00 00 61 5d 75 2e"), lambda r: r, True, id="dict-setitems-list"),
    pytest.param(h("80 02 7d 58 01 00 00 00 61 7d 73 2e"), lambda r: r, True, id="dict-setitem-dict"),
    pytest.param(h("80 02 28 58 01 00 00 00 61 5d 64 2e"), lambda r: r, True, id="dict-mark"),
    pytest.param(h("80 02 28 58 01 00 00 00 61 4b 01 64 2e"), lambda r: r, False, id="dict-mark-atoms"),
    pytest.param(h("80 02 4b 01 4b 02 86 2e"), lambda r: r, False, id="tuple2-atoms"),
    pytest.param(h("80 02 28 4b 01 4e 88 74 2e"), lambda r: r, False, id="tuple-atoms"),
    pytest.param(h("80 02 4b 01 4b 02 86 85 2e"), lambda r: r, False, id="tuple-of-untracked-tuple"),
    pytest.param(h("80 02 5d 85 2e"), lambda r: r, True, id="tuple-of-list"),
    pytest.param(h("80 02 7d 85 2e"), lambda r: r, True, id="tuple-of-dict"),
    pytest.param(h("80 02 5d 71 00 68 00 61 2e"), lambda r: r, True, id="self-list"),
    pytest.param(h("80 02 5d 28 7d 28 58 01 00 00 00 61 5d 75 65 2e"), lambda r: r[0], True, id="nested-dict"),
    pytest.param(global_op("Node") + h("29 81 7d 28 58 01 00 00 00 61 4b 01 75 62 2e"),
                 lambda r: r, True, id="instance"),
    pytest.param(global_op("Node") + h("29 81 7d 28 58 01 00 00 00 61 5d 75 62 2e"),
                 lambda r: r.__dict__, True, id="instance-dict-with-list"),
]


@pytest.mark.leakcheck
@pytest.mark.parametrize("stream, reach, tracked", TRACKING)
def test_tracked_after_load(stream, reach, tracked):
    for result in (loads(stream), Unpickler(io.BytesIO(stream)).load()):
        assert gc.is_tracked(reach(result)) is tracked


def test_every_container_of_a_large_load_is_tracked():
    value = [{"k": [i, str(i)], "s": {i}, "n": Node(), "t": (i, [i])} for i in range(3000)]
    for v in value:
        v["n"].__dict__.update(a=[1], b=v)
    for protocol in range(6):
        result = loads(_korvex.dumps(value, protocol))
        assert len(result) == len(value)
        assert gc.is_tracked(result)
        for r in result:
            assert r["n"].b is r
            for obj in (r, r["k"], r["s"], r["n"], r["n"].__dict__, r["n"].a, r["t"], r["t"][1]):
                assert gc.is_tracked(obj), (protocol, obj)


@pytest.mark.leakcheck
@pytest.mark.parametrize("protocol", [0, 2, 4, 5])
def test_hooks_that_collect_mid_load(protocol):
    node = Node()
    node.me = node
    node.items = [node, {"x": [1, 2]}]
    value = [node, node.items, {"a": [], "b": {1, 2}}, (1, [2]), [[[]]]]
    stream = _korvex.dumps(value, protocol)
    result = CollectingUnpickler(io.BytesIO(stream)).load()
    assert result[0].me is result[0]
    assert result[0].items is result[1]
    assert result[1][0] is result[0]
    assert result[1][1] == {"x": [1, 2]}
    assert result[2:] == [{"a": [], "b": {1, 2}}, (1, [2]), [[[]]]]
    assert all(gc.is_tracked(x) for x in (result, result[0], result[1], result[2], result[4]))


@pytest.mark.leakcheck
def test_reconstructor_and_persistent_load_collect_mid_load():
    # collecting(list, dict, instance) through REDUCE, between containers the
    # load has made and not finished; then a persistent id.
    stream = (h("80 02 5d 71 00 28") + global_op("collecting")
              + h("5d 71 01 28 4b 01 4b 02 65 7d 71 02 28 58 01 00 00 00 61 5d 75")
              + global_op("Node") + h("29 81 71 03 87 52 71 04 68 01 68 02 68 03")
              + h("58 03 00 00 00") + text("pid") + h("51 65 2e"))
    result = CollectingUnpickler(io.BytesIO(stream)).load()
    made, lst, dct, node, persistent = result
    assert made == [lst, dct, node]
    assert lst == [1, 2] and dct == {"a": []} and isinstance(node, Node)
    assert persistent == ["pid"]
    for obj in (result, made, lst, dct, dct["a"], node, persistent):
        assert gc.is_tracked(obj)


@pytest.mark.leakcheck
def test_setstate_puts_a_list_into_a_dict_the_load_made():
    # The state dict holds a list, so the interpreter tracked it during the
    # load; the hook's insertion may track it again: it must end tracked once.
    stream = global_op("Grows") + h("29 81 7d 71 00 28 58 01 00 00 00 61 5d 75 62 68 00 86 2e")
    grows, state = loads(stream)
    assert state is grows.state
    assert state == {"a": [], "extra": []}
    assert gc.is_tracked(state) and gc.is_tracked(state["a"]) and gc.is_tracked(grows)


def copied(d):
    """A reconstructor that hands back copies of the dict the load made."""
    gc.collect()
    return [d.copy(), dict(d), {**d}, d]


@pytest.mark.leakcheck
def test_copies_of_a_dict_the_load_made_are_tracked():
    # The interpreter gives a copy the original's tracking at the time.
    stream = h("80 02") + global_op("copied") + h("7d 28 58 01 00 00 00 61 5d 75 85 52 2e")
    result = loads(stream)
    assert result == [{"a": []}] * 4
    for d in result:
        assert gc.is_tracked(d) and gc.is_tracked(d["a"])


def recorded_cycle_stream():
    # [Recorded with state {'me': itself, 'l': [itself]}, ...] then the rest
    return (h("80 02 5d 71 00 28") + global_op("Recorded") + h("29 81 71 01 7d 71 02 28")
            + h("58 02 00 00 00") + text("me") + h("68 01 58 01 00 00 00") + text("l")
            + h("5d 71 03 68 01 61 75 62 68 00"))


def test_cycles_of_a_load_are_collectable():
    REFS.clear()
    result = loads(recorded_cycle_stream() + h("65 2e"))
    node = result[0]
    assert node.me is node and node.l == [node]
    del result, node
    gc.collect()
    assert [r() for r in REFS] == [None]


@pytest.mark.parametrize("tail", [h(""), h("65"), h("65 ff"), h("65 52")])
def test_cycles_of_a_failed_load_are_collectable(tail):
    REFS.clear()
    with pytest.raises((EOFError, _korvex.UnpicklingError)):
        loads(recorded_cycle_stream() + tail)
    gc.collect()
    assert [r() for r in REFS] == [None]


def test_failed_load_leaves_its_containers_tracked():
    # keep([1], {'a': []}, {1}) as a reconstructor, then a failing opcode
    SEEN.clear()
    stream = (h("80 04") + short_str(__name__) + short_str("keep") + h("93 5d 4b 01 61 7d 28")
              + short_str("a") + h("5d 75 8f 28 4b 01 90 87 52 30 ff"))
    with pytest.raises(_korvex.UnpicklingError):
        loads(stream)
    lst, dct, st = SEEN
    SEEN.clear()
    assert lst == [1] and dct == {"a": []} and st == {1}
    assert gc.is_tracked(lst) and gc.is_tracked(dct) and gc.is_tracked(dct["a"]) and gc.is_tracked(st)


class D(dict):
    pass


SETITEMS_BODIES = [
    pytest.param(short_str("b") + h("4b 01") + short_str("a") + h("5d") + short_str("b") + h("4b 02"), id="replace"),
    pytest.param(short_str("b") + h("4b 01 5d 4b 02") + short_str("c") + h("4b 03"), id="unhashable-key"),
    pytest.param(short_str("k") + h("7d") + h("4b 05 4b 06") + h("4b 07 85 5d"), id="mixed-keys"),
]


@pytest.mark.leakcheck
@pytest.mark.parametrize("body", SETITEMS_BODIES)
def test_setitems_onto_exact_dict_as_onto_a_subclass(body):
    # The same pairs onto a plain dict and onto a dict subclass (general
    # path); what got in before a failure is seen through the memo.
    outcomes = []
    for head in (h("80 04 7d 94 28"), h("80 04") + short_str(__name__) + short_str("D") + h("93 29 81 94 28")):
        u = Unpickler(io.BytesIO(head + body + h("75 2e")))
        try:
            result = u.load()
            error = None
        except Exception as exc:
            result = u.memo.copy()[0]
            error = type(exc)
        outcomes.append((list(result.items()), error))
        if type(result) is dict:
            assert gc.is_tracked(result) == any(isinstance(v, (list, dict)) for v in result.values())
    assert outcomes[0] == outcomes[1]


COUNTS = {"made": 0, "freed": 0}


class Counted:
    def __new__(cls):
        COUNTS["made"] += 1
        return super().__new__(cls)

    def __del__(self):
        COUNTS["freed"] += 1


def alive():
    return COUNTS["made"] - COUNTS["freed"]


def test_dropped_objects_are_not_kept_to_the_end():
    # 20,000 instances and lists, each popped at once: how many the load still
    # keeps is asked at its end, from inside it.
    COUNTS.update(made=0, freed=0)
    stream = (h("80 02") + global_op("Counted") + h("71 00") + h("68 00 29 81 30 5d 30") * 20_000
              + global_op("alive") + h("29 52 2e"))
    assert loads(stream) < 1000
    assert alive() == 0


def test_long_load_of_kept_containers():
    # 300,000 lists kept on the stack, then one list of them.
    n = 300_000
    stream = h("80 02 28") + h("5d") * n + h("6c 2e")
    result = loads(stream)
    assert len(result) == n and result[0] == [] and result[0] is not result[1]
    assert gc.is_tracked(result) and gc.is_tracked(result[-1]) and gc.is_tracked(result[n // 2])


# -- what code run in the middle of a load can find and copy --------------------

RECORD_KEYS = {"k", "d", "t", "s", "x", "y", "a", "q"}


def is_record_dict(d):
    """A dict the streams below make (other dicts are not looked into) that holds a container."""
    return d.keys() <= RECORD_KEYS and any(type(v) in (list, dict, set) for v in d.values())


@pytest.fixture
def copier():
    """A collector callback, run at every collection (made frequent) while
    `during` is called, that copies every dict holding a container it can
    reach: through the collector's lists and one step from anything on them,
    and through `sources`, functions giving what the code can find. A copy gets the
    original's tracking at that moment, so every copy must end up tracked.
    (Outside the load the collector's lists may hold the interpreter's own
    half-built containers, which must not be looked into.)"""
    copies = []
    made = set()  # ids of the copies, which are not copied again
    sources = []
    active = []

    def during(fn, *args):
        active.append(True)
        try:
            return fn(*args)
        finally:
            active.clear()

    def reach():
        # What the load made and the collector tracks is young; the Unpickler
        # (which holds the memo) may be older.
        young = gc.get_objects(0) + gc.get_objects(1)
        young += [obj for obj in gc.get_objects(2) if isinstance(obj, Unpickler)]
        for obj in young:
            yield obj
            if type(obj) in (list, tuple, dict) or isinstance(obj, Unpickler):
                yield from gc.get_referents(obj)
        for source in sources:
            yield from source()

    def callback(phase, info):
        if phase != "start" or not active:
            return
        reached = list(reach())
        found = [obj for obj in reached if obj is not copies and obj is not reached and id(obj) not in made]
        for obj in found:
            if type(obj) is list:
                found.extend(d for d in obj if type(d) is dict and id(d) not in made and is_record_dict(d))
            elif type(obj) is dict and is_record_dict(obj):
                copy = obj.copy()
                made.add(id(copy))
                copies.append(copy)

    threshold = gc.get_threshold()
    gc.callbacks.append(callback)
    gc.set_threshold(50)
    try:
        yield during, copies, sources
    finally:
        gc.callbacks.remove(callback)
        gc.set_threshold(*threshold)
        for c in copies:
            assert gc.is_tracked(c), c
        copies.clear()


def records(n):
    return [{"k": [i], "d": {"x": i}, "t": ({"y": [i]},), "s": "v%d" % i} for i in range(n)]


class SlowFile:
    """A file whose read() is Python code, called for every few bytes: from
    3.12 the interpreter collects only where Python code runs."""

    def __init__(self, data):
        self.f = io.BytesIO(data)

    def read(self, n=-1):
        return self.f.read(n)

    def readline(self):
        return self.f.readline()


def from_bytes(data):
    return loads(data)


def from_file(data):
    return _korvex.load(SlowFile(data))


@pytest.mark.parametrize("protocol", [0, 2, 5])
@pytest.mark.parametrize("load", [from_bytes, from_file])
def test_dicts_copied_mid_load_through_the_collector_are_tracked(copier, protocol, load):
    during, copies, _ = copier
    value = records(200)
    assert during(load, _korvex.dumps(value, protocol)) == value


def memo_values(view):
    return view.copy().values()


def memo_values_elsewhere(view):
    other = Unpickler(io.BytesIO())
    other.memo = view
    return other.memo.copy().values()


@pytest.mark.parametrize("protocol", [0, 2, 5])
@pytest.mark.parametrize("read", [memo_values, memo_values_elsewhere])
def test_dicts_copied_mid_load_through_the_memo_view_are_tracked(copier, protocol, read):
    # The view was taken before the load.
    during, copies, sources = copier
    value = records(200)
    u = Unpickler(SlowFile(_korvex.dumps(value, protocol)))
    view = u.memo
    sources.append(lambda: read(view))
    assert during(u.load) == value
    assert copies


def test_dicts_added_to_a_list_of_an_earlier_load_are_tracked(copier):
    # The second stream appends new dicts of lists to the list the first one
    # memoized (tracked and visible to the collector since).
    first = h("80 02 5d 71 00 2e")
    second = h("80 02 68 00") + h("7d 28 58 01 00 00 00 61 5d 75 61") * 100 + h("2e")
    during, copies, _ = copier
    u = Unpickler(SlowFile(first + second))
    kept = u.load()
    assert during(u.load) is kept
    assert copies
    assert kept == [{"a": []}] * 100
    assert all(gc.is_tracked(d) for d in kept)


def test_memo_installed_mid_load_is_seen(copier):
    # A collector callback gives the running Unpickler a memo holding a list
    # it keeps; the stream then fetches it and appends dicts of lists to it.
    during, copies, sources = copier
    shared = []
    sources.append(lambda: shared)
    u = Unpickler(SlowFile(h("80 02 28") + h("5d") * 500 + h("31 6a 00 10 00 00")
                             + h("7d 28 58 01 00 00 00 61 5d 75 61") * 100 + h("2e")))
    installed = []

    def install(phase, info):
        if phase == "start" and not installed:
            installed.append(True)
            u.memo = {4096: shared}

    gc.callbacks.append(install)
    try:
        assert during(u.load) is shared
    finally:
        gc.callbacks.remove(install)
    assert copies
    assert shared == [{"a": []}] * 100 and all(gc.is_tracked(d) for d in shared)

