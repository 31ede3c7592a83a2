"""Container items written while code run by other items changes the container."""
import io

import pytest

import _korvex


class Dropper:
    """Empties the container it was found in when it is reduced."""

    def __init__(self, target):
        self.target = target

    def __reduce__(self):
        self.target.clear()
        return (int, ())


@pytest.mark.leakcheck
def test_list_items_dropped_by_an_earlier_item():
    items = []
    items.extend([Dropper(items)] + ["s%d" % i for i in range(50)] + [2 ** 70, 1.5, b"xy" * 3])
    data = _korvex.dumps(items, 4)
    # the list is emptied while its first item is written: nothing after it is read
    assert _korvex.loads(data) == [0]


@pytest.mark.leakcheck
def test_dict_pair_dropped_by_its_value():
    d = {}
    d["k%d" % 1] = Dropper(d)
    d["other"] = "v"
    with pytest.raises(RuntimeError) as info:
        _korvex.dumps(d, 4)
    assert str(info.value) == "dictionary changed size during iteration"


class Replacer:
    """Replaces the list's later items with new strs when it is reduced."""

    def __init__(self, target):
        self.target = target

    def __reduce__(self):
        self.target[1:] = ["n%d" % i for i in range(len(self.target) - 1)]
        return (int, ())


@pytest.mark.parametrize("protocol", [1, 2, 4, 5])
def test_list_items_replaced_while_written(protocol):
    items = []
    items.extend([Replacer(items)] + ["s%d" % i for i in range(20)])
    back = _korvex.loads(_korvex.dumps(items, protocol))
    assert back == [0] + ["n%d" % i for i in range(20)]


class PersistentDropper(_korvex.Pickler):
    """A persistent_id hook that empties the list as soon as it sees its first str."""

    def persistent_id(self, obj):
        if isinstance(obj, str) and self.target:
            self.target.clear()
        return None


def test_hook_drops_the_str_being_written():
    items = ["s%d" % i for i in range(30)]
    f = io.BytesIO()
    p = PersistentDropper(f, 4)
    p.target = items
    p.dump(items)
    assert _korvex.loads(f.getvalue()) == ["s0"]
