"""Runs a callable many times in one process and reports memory or references that keep growing."""
import array
import gc
import reprlib
import sys

WARMUP = 3  # calls before measuring, so caches, free lists and interned names settle
ROUNDS = 5  # measured rounds; a change in the same direction in every round is a leak
CALLS = 10  # calls per round, so a leak of one block per call shows as CALLS blocks per round


class LeakError(AssertionError):
    pass


def default_watch():
    """Objects whose reference counts any module call could disturb."""
    objs = [None, True, False, Ellipsis, NotImplemented]
    try:
        import _korvex
    except ImportError:
        return tuple(objs)
    objs.append(_korvex)
    for name in ("Pickler", "Unpickler", "PickleError", "PicklingError",
                 "UnpicklingError", "PickleBuffer"):
        obj = getattr(_korvex, name, None)
        if obj is not None:
            objs.append(obj)
    return tuple(objs)


def _run(fn, times, done):
    for i in range(times):
        try:
            fn()
        except Exception as exc:
            raise LeakError(
                "call %d of the leak check raised %r; a leak-checked test must be "
                "repeatable with the same arguments" % (done + i + 1, exc)) from exc


# The interpreter's attribute cache keeps a reference to the name of every
# lookup it caches; from 3.13 it is keyed by the name object's address, so
# lookups with freshly made names (from a stream, a split qualified name) fill
# it with up to thousands of str objects. Emptied before each count.
_clear_attribute_cache = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache


def _snapshot(blocks, refs, row, objs):
    # The counts go into preallocated machine arrays: storing them as int
    # objects would itself add blocks between rounds.
    gc.collect()
    _clear_attribute_cache()
    blocks[row] = sys.getallocatedblocks()
    base = row * len(objs)
    for j in range(len(objs)):
        refs[base + j] = sys.getrefcount(objs[j])


def measure(fn, objs=(), warmup=WARMUP, rounds=ROUNDS, calls=CALLS):
    """Calls fn warmup + rounds * calls times; returns the per-round deltas of
    the allocated blocks and of each object's reference count."""
    objs = tuple(objs)
    blocks = array.array("q", bytes(8 * (rounds + 1)))
    refs = array.array("q", bytes(8 * (rounds + 1) * len(objs)))
    _run(fn, warmup, 0)
    _snapshot(blocks, refs, 0, objs)
    for r in range(rounds):
        _run(fn, calls, warmup + r * calls)
        _snapshot(blocks, refs, r + 1, objs)
    n = len(objs)
    block_deltas = [blocks[r + 1] - blocks[r] for r in range(rounds)]
    ref_deltas = [[refs[(r + 1) * n + j] - refs[r * n + j] for r in range(rounds)]
                  for j in range(n)]
    return block_deltas, ref_deltas


def find_leaks(fn, objs=(), warmup=WARMUP, rounds=ROUNDS, calls=CALLS):
    """Returns a list of findings, empty when nothing keeps growing."""
    objs = tuple(objs)
    block_deltas, ref_deltas = measure(fn, objs, warmup, rounds, calls)
    where = "over %d rounds of %d calls" % (rounds, calls)
    findings = []
    # Under PYTHONMALLOC=malloc the interpreter counts no blocks; all deltas are 0 then.
    if all(d > 0 for d in block_deltas):
        findings.append("allocated blocks grew by %s %s" % (block_deltas, where))
    # A reference lost or kept per call moves a count by about `calls` every
    # round; collecting unrelated garbage moves it by a few, now and then.
    least = max(1, calls // 2)
    for obj, deltas in zip(objs, ref_deltas):
        if all(d >= least for d in deltas):
            findings.append("reference count of %s grew by %s %s"
                            % (reprlib.repr(obj), deltas, where))
        elif all(d <= -least for d in deltas):
            # A count that keeps falling is a missing reference: a crash later on.
            findings.append("reference count of %s fell by %s %s"
                            % (reprlib.repr(obj), deltas, where))
    return findings


def is_immortal(obj):
    """True for an object whose reference count no reference moves: from 3.12
    None, the booleans, small ints, interned str and static types are such.
    Holding a reference to one, or dropping one too many, costs nothing."""
    before = sys.getrefcount(obj)
    hold = [obj]
    return sys.getrefcount(obj) == before and hold[0] is obj


def check_leaks(fn, *objs, warmup=WARMUP, rounds=ROUNDS, calls=CALLS):
    """Raises LeakError when fn leaks memory blocks or references to objs
    (or to the objects of default_watch()); objects with an immortal count are
    not watched, as their counts cannot show either."""
    watched = default_watch() + tuple(o for o in objs if not any(o is w for w in default_watch()))
    watched = tuple(o for o in watched if not is_immortal(o))
    findings = find_leaks(fn, watched, warmup, rounds, calls)
    if findings:
        raise LeakError("; ".join(findings))
