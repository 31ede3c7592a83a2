"""Stack, mark, memo and container opcodes: shapes, sharing, recursion and misuse."""
import io

import pytest

from _korvex import Unpickler, UnpicklingError, loads


def h(s):
    return bytes.fromhex(s)


VALUES = [
    # MARK INT INT TUPLE
    ("tuple-mark", "28 49 31 0a 49 32 0a 74 2e", (1, 2)),
    ("tuple-empty-mark", "28 74 2e", ()),
    ("empty-tuple", "29 2e", ()),
    ("tuple1", "4e 85 2e", (None,)),
    ("tuple2", "4b 01 4b 02 86 2e", (1, 2)),
    ("tuple3", "4b 01 4b 02 4b 03 87 2e", (1, 2, 3)),
    # NONE MARK POP: the POP removes the mark, not the value
    ("pop-removes-mark", "4e 28 30 2e", None),
    ("pop-value", "4b 01 4b 02 30 2e", 1),
    # MARK NONE POP_MARK NONE
    ("pop-mark", "28 4e 31 4e 2e", None),
    ("dup", "28 4e 32 74 2e", (None, None)),
    ("empty-list", "5d 2e", []),
    ("list-mark", "28 4b 01 4b 02 6c 2e", [1, 2]),
    ("append", "5d 4b 07 61 2e", [7]),
    ("appends", "5d 28 4b 01 4b 02 4b 03 65 2e", [1, 2, 3]),
    ("appends-nothing", "5d 28 65 2e", []),
    ("empty-dict", "7d 2e", {}),
    ("dict-mark", "28 4b 01 4b 02 64 2e", {1: 2}),
    # MARK 'a' 1 'a' 2 DICT: the later equal key wins
    ("dict-repeated-key", "28 8c 01 61 4b 01 8c 01 61 4b 02 64 2e", {"a": 2}),
    ("setitem", "7d 4b 01 4b 02 73 2e", {1: 2}),
    ("setitems", "7d 28 4b 01 4b 02 4b 03 4b 04 75 2e", {1: 2, 3: 4}),
    ("setitems-nothing", "7d 28 75 2e", {}),
    ("empty-set", "8f 2e", set()),
    ("additems", "8f 28 4b 01 4b 02 4b 01 90 2e", {1, 2}),
    ("additems-nothing", "8f 28 90 2e", set()),
    ("frozenset", "28 4b 01 4b 02 91 2e", frozenset({1, 2})),
    ("frozenset-empty", "28 91 2e", frozenset()),
    # values left below the result are not part of it
    ("stop-takes-top", "4e 4e 2e", None),
    ("nested-marks", "28 28 4b 01 74 28 4b 02 6c 74 2e", ((1,), [2])),
]


@pytest.mark.parametrize("stream, expected", [v[1:] for v in VALUES], ids=[v[0] for v in VALUES])
def test_container_values(stream, expected):
    result = loads(h(stream))
    assert type(result) is type(expected)
    assert result == expected


class TestMemo:
    def test_self_containing_list(self):
        # EMPTY_LIST BINPUT 0 BINGET 0 APPEND
        result = loads(h("5d 71 00 68 00 61 2e"))
        assert result[0] is result

    def test_shared_object_keeps_identity(self):
        # EMPTY_LIST BINPUT 1 BINGET 1 TUPLE2
        a, b = loads(h("5d 71 01 68 01 86 2e"))
        assert a is b

    def test_recursive_tuple_through_list(self):
        # EMPTY_LIST MEMOIZE BINGET 0 TUPLE1 APPEND: l = [(l,)]
        result = loads(h("5d 94 68 00 85 61 2e"))
        assert result[0][0] is result

    def test_dict_containing_itself(self):
        # EMPTY_DICT MEMOIZE BININT1 1 BINGET 0 SETITEM
        d = loads(h("7d 94 4b 01 68 00 73 2e"))
        assert d[1] is d

    @pytest.mark.parametrize(
        "stream",
        ["8c 01 78 71 05 30 6a 05 00 00 00 2e", "8c 01 78 72 05 00 00 00 30 68 05 2e",
         "8c 01 78 70 35 0a 30 67 35 0a 2e", "8c 01 78 94 30 67 30 0a 2e"],
        ids=["binput-long-binget", "long-binput-binget", "put-get", "memoize-get"],
    )
    def test_store_and_fetch_forms_agree(self, stream):
        assert loads(h(stream)) == "x"

    def test_memoize_numbers_from_the_count(self):
        u = Unpickler(io.BytesIO(h("4b 01 94 4b 02 94 86 2e")))
        assert u.load() == (1, 2)
        assert u.memo.copy() == {0: 1, 1: 2}

    def test_memo_survives_between_loads(self):
        # first stream stores index 0; the second fetches it
        data = io.BytesIO(h("5d 71 00 2e 68 00 2e"))
        u = Unpickler(data)
        first = u.load()
        assert u.load() is first

    @pytest.mark.parametrize(
        "stream, message",
        [
            ("68 05 2e", "Memo value not found at index 5"),
            ("6a 00 01 00 00 2e", "Memo value not found at index 256"),
            ("67 2d 31 0a 2e", "Memo value not found at index -1"),
            ("4e 70 2d 31 0a 2e", "negative PUT argument"),
            ("70 30 0a", "unpickling stack underflow"),
            ("71 00", "unpickling stack underflow"),
            ("94", "unpickling stack underflow"),
            ("28 94", "unexpected MARK found"),
            ("4e 70 0a", "pickle data was truncated"),
            ("67 0a", "pickle data was truncated"),
            ("68", "pickle data was truncated"),
            ("6a 01 00", "pickle data was truncated"),
        ],
        ids=["binget-missing", "long-binget-missing", "get-negative", "put-negative", "put-empty-stack",
             "binput-empty-stack", "memoize-empty-stack", "memoize-at-mark", "put-empty-line",
             "get-empty-line", "binget-truncated", "long-binget-truncated"],
    )
    @pytest.mark.leakcheck
    def test_memo_errors(self, stream, message):
        with pytest.raises((UnpicklingError, ValueError)) as info:
            loads(h(stream))
        assert str(info.value) == message
        expected = ValueError if "negative PUT" in message else UnpicklingError
        assert type(info.value) is expected

    @pytest.mark.parametrize("stream", ["4e 70 78 0a 2e", "67 31 2e 35 0a 2e"], ids=["put-word", "get-float"])
    def test_text_index_parse_errors_propagate(self, stream):
        with pytest.raises(ValueError):
            loads(h(stream))

    def test_put_index_too_large(self):
        with pytest.raises(OverflowError):
            loads(h("4e 70") + b"9" * 30 + h("0a 2e"))


@pytest.mark.parametrize(
    "stream, message",
    [
        ("2e", "unpickling stack underflow"),
        ("28 2e", "unexpected MARK found"),
        ("4e 30 2e", "unpickling stack underflow"),
        ("30", "unpickling stack underflow"),
        ("31", "could not find MARK"),
        ("74", "could not find MARK"),
        ("6c", "could not find MARK"),
        ("64", "could not find MARK"),
        ("65", "could not find MARK"),
        ("75", "could not find MARK"),
        ("90", "could not find MARK"),
        ("91", "could not find MARK"),
        ("85", "unpickling stack underflow"),
        ("28 4e 86", "unexpected MARK found"),
        ("4e 28 87", "unexpected MARK found"),
        ("32", "unpickling stack underflow"),
        ("28 32", "unexpected MARK found"),
        ("4e 61", "unpickling stack underflow"),
        ("5d 28 4e 61", "unexpected MARK found"),
        ("4e 73", "unpickling stack underflow"),
        ("7d 4e 73", "unpickling stack underflow"),
        ("28 4e 65", "unpickling stack underflow"),
        ("28 4e 4e 75", "unpickling stack underflow"),
        ("28 4e 90", "unpickling stack underflow"),
        ("28 4b 01 4b 02 4b 03 64", "odd number of items for DICT"),
        ("7d 28 4b 01 4b 02 4b 03 75", "odd number of items for SETITEMS"),
    ],
    ids=["stop-empty", "stop-at-mark", "pop-then-stop", "pop-empty", "pop-mark-no-mark", "tuple-no-mark",
         "list-no-mark", "dict-no-mark", "appends-no-mark", "setitems-no-mark", "additems-no-mark",
         "frozenset-no-mark", "tuple1-empty", "tuple2-past-mark", "tuple3-past-mark", "dup-empty",
         "dup-at-mark", "append-one-value", "append-past-mark", "setitem-one-value", "setitem-two-values",
         "appends-no-target", "setitems-no-target", "additems-no-target", "dict-odd", "setitems-odd"],
)
@pytest.mark.leakcheck
def test_stack_misuse(stream, message):
    with pytest.raises(UnpicklingError) as info:
        loads(h(stream))
    assert str(info.value) == message


class TestTargets:
    def load_onto(self, target, stream):
        u = Unpickler(io.BytesIO(h("97") + h(stream)), buffers=[target])
        return u.load()

    def test_appends_onto_append_only_object_calls_append_in_order(self):
        class Appender:
            def __init__(self):
                self.calls = []

            def append(self, x):
                self.calls.append(x)

        t = self.load_onto(Appender(), "28 4b 01 4b 02 4b 03 65 2e")
        assert t.calls == [1, 2, 3]

    def test_appends_onto_list_subclass_calls_extend_once(self):
        class L(list):
            def __init__(self):
                self.batches = []

            def extend(self, items):
                self.batches.append(list(items))

        t = self.load_onto(L(), "28 4b 01 4b 02 65 2e")
        assert t.batches == [[1, 2]] and list(t) == []

    def test_appends_nothing_never_looks_at_target(self):
        assert isinstance(self.load_onto(object(), "28 65 2e"), object)

    def test_append_goes_through_extend_of_subclass(self):
        class L(list):
            def __init__(self):
                self.batches = []

            def extend(self, items):
                self.batches.append(list(items))

        t = self.load_onto(L(), "4b 05 61 2e")
        assert t.batches == [[5]]

    @pytest.mark.leakcheck
    def test_failing_append_stops_and_releases(self):
        class Boom:
            def __init__(self):
                self.seen = []

            def append(self, x):
                self.seen.append(x)
                if x == 2:
                    raise KeyError("no")

        target = Boom()
        with pytest.raises(KeyError):
            self.load_onto(target, "28 4b 01 4b 02 4b 03 65 2e")
        assert target.seen == [1, 2]

    def test_append_onto_object_without_either(self):
        with pytest.raises(AttributeError):
            self.load_onto(object(), "4b 01 61 2e")

    def test_setitems_generic_assignment(self):
        class M:
            def __init__(self):
                self.items = []

            def __setitem__(self, k, v):
                self.items.append((k, v))

        t = self.load_onto(M(), "28 4b 01 4b 02 4b 03 4b 04 75 2e")
        assert t.items == [(1, 2), (3, 4)]

    def test_setitems_nothing_onto_non_mapping(self):
        self.load_onto(5, "28 75 2e")

    def test_setitems_failure_clears_values(self):
        class M:
            def __setitem__(self, k, v):
                raise IndexError("nope")

        with pytest.raises(IndexError):
            self.load_onto(M(), "28 4b 01 4b 02 75 2e")

    def test_setitem_onto_dict_subclass_uses_override(self):
        class D(dict):
            def __setitem__(self, k, v):
                super().__setitem__(k, v * 10)

        assert self.load_onto(D(), "4b 01 4b 02 73 2e") == {1: 20}

    def test_additems_set_subclass_skips_add(self):
        class S(set):
            def add(self, x):
                raise AssertionError("add must not be called")

        t = self.load_onto(S(), "28 4b 01 4b 02 90 2e")
        assert t == {1, 2}

    def test_additems_other_object_calls_add(self):
        class A:
            def __init__(self):
                self.added = []

            def add(self, x):
                self.added.append(x)

        assert self.load_onto(A(), "28 4b 01 4b 02 90 2e").added == [1, 2]

    def test_unhashable_dict_key(self):
        with pytest.raises(TypeError):
            loads(h("28 5d 4b 01 64 2e"))

    def test_unhashable_frozenset_item(self):
        with pytest.raises(TypeError):
            loads(h("28 5d 91 2e"))


def test_exactly_1000_appends_batch():
    # EMPTY_LIST MARK 1000 x BININT1 0 APPENDS
    result = loads(h("5d 28") + h("4b 00") * 1000 + h("65 2e"))
    assert result == [0] * 1000


def test_deep_marks_and_wide_stack():
    # 21 nested MARKs grow the marks array; 100 values grow the stack.
    stream = h("28") * 21 + h("4e") * 100 + h("74") + h("74") * 20 + h("2e")
    result = loads(stream)
    for _ in range(20):
        assert len(result) == 1
        result = result[0]
    assert result == (None,) * 100


def test_stack_left_over_is_released_by_next_load():
    import weakref

    class Thing:
        pass

    obj = Thing()
    ref = weakref.ref(obj)
    buffers = [obj]
    u = Unpickler(io.BytesIO(h("97 4e 2e 4e 2e")), buffers=buffers)
    del obj
    assert u.load() is None
    buffers.clear()
    assert ref() is not None  # still below the result on the stack
    assert u.load() is None
    assert ref() is None


def test_deeply_nested_lists_do_not_recurse():
    depth = 100000
    # depth x EMPTY_LIST, then (depth - 1) x APPEND nests each into the one below
    stream = h("5d") * depth + h("61") * (depth - 1) + h("2e")
    result = loads(stream)
    n = 0
    while result:
        result = result[0]
        n += 1
    assert n == depth - 1
