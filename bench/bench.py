"""Times _korvex's dumps and loads side by side with marshal, json, msgpack and orjson.

Every operation that can handle a payload is timed in the same run, in
rounds: each round runs every operation once (a batch of calls), in a
shuffled order, so that a machine whose speed drifts affects all of them
alike. A cell is the median over the rounds of korvex's time divided by the
other operation's time in the same round (below 1: korvex is faster).
"-" means the other library cannot handle the payload or is not installed.
msgpack and orjson are optional.

--memory runs each encoder once per payload in a fresh process and reports
the traced peak (tracemalloc) divided by the size of the output, what is
still allocated after the result is dropped, and the growth of the peak
resident size (ru_maxrss).

--base PATH times a second build of the extension (the path of its
_korvex*.so) beside the installed one, as column "vs base".

    python bench/bench.py [--rounds N] [--min-time S] [--only SUBSTRING] [--memory] [--base PATH]
"""
import argparse
import gc
import importlib.util
import json
import marshal
import os
import random
import resource
import statistics
import subprocess
import sys
import time

import _korvex

try:
    import msgpack
except ImportError:
    msgpack = None
try:
    import orjson
except ImportError:
    orjson = None

PROTOCOLS = (5, 4, 2)
PEERS = ("marshal", "json", "msgpack", "orjson")


class Plain:
    """A plain class with a __dict__, found by name when read back."""

    def __init__(self, i):
        self.a = i
        self.b = "n%d" % i
        self.c = i * 0.5


def record(i):
    return {
        "id": i,
        "name": "user%d" % i,
        "score": i * 0.37,
        "active": i % 3 == 0,
        "tags": ["t%d" % (i % 13), "t%d" % (i % 17), "t%d" % (i % 19)],
        "meta": {"x": i, "y": i * 2.5, "label": "L%d" % i},
    }


def chain(depth):
    obj = []
    for _ in range(depth):
        obj = [obj]
    return obj


def records(n):
    return lambda: [record(i) for i in range(n)]


# name, factory, items (for the time per item), peers that can take it
PAYLOADS = [
    ("1,000 records", records(1000), 1000, PEERS),
    ("10,000 records", records(10000), 10000, PEERS),
    ("100,000 records", records(100000), 100000, PEERS),
    ("1,000,000 records", records(1000000), 1000000, PEERS),
    ("100,000 ASCII str", lambda: ["s%d" % i for i in range(100000)], 100000, PEERS),
    ("100,000 non-ASCII str", lambda: ["\u00e9t\u00e9-%d-\u043c\u0438\u0440" % i for i in range(100000)], 100000,
     PEERS),
    ("dict of 100,000 str keys", lambda: {"k%d" % i: i for i in range(100000)}, 100000, PEERS),
    ("10,000 tuples", lambda: [(i, "v%d" % i, i * 0.25) for i in range(10000)], 10000, PEERS),
    ("100,000 plain instances", lambda: [Plain(i) for i in range(100000)], 100000, ()),
    ("100,000 small ints", lambda: list(range(100000)), 100000, PEERS),
    ("100,000 floats", lambda: [i * 0.5 + 0.1 for i in range(100000)], 100000, PEERS),
    ("200 chains 200 deep", lambda: [chain(200) for _ in range(200)], 40000, ("marshal", "json", "msgpack")),
    ("100 MB bytes", lambda: b"\x5a" * (100 << 20), 1, ("marshal", "msgpack")),
]


def load_base(path):
    """Loads another build of the extension under a private name."""
    spec = importlib.util.spec_from_file_location("base._korvex", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def encoders(obj, peers, base):
    ops = {}
    for p in PROTOCOLS:
        ops["dumps p%d" % p] = lambda p=p: _korvex.dumps(obj, p)
        if base is not None:
            ops["base dumps p%d" % p] = lambda p=p: base.dumps(obj, p)
    if "marshal" in peers:
        ops["marshal"] = lambda: marshal.dumps(obj)
    if "json" in peers:
        ops["json"] = lambda: json.dumps(obj)
    if "msgpack" in peers and msgpack is not None:
        ops["msgpack"] = lambda: msgpack.packb(obj)
    if "orjson" in peers and orjson is not None:
        ops["orjson"] = lambda: orjson.dumps(obj)
    return ops


def decoders(obj, peers, base):
    ops = {}
    for p in PROTOCOLS:
        data = _korvex.dumps(obj, p)
        ops["loads p%d" % p] = lambda data=data: _korvex.loads(data)
        if base is not None:
            ops["base loads p%d" % p] = lambda data=data: base.loads(data)
    if "marshal" in peers:
        m = marshal.dumps(obj)
        ops["marshal"] = lambda: marshal.loads(m)
    if "json" in peers:
        j = json.dumps(obj)
        ops["json"] = lambda: json.loads(j)
    if "msgpack" in peers and msgpack is not None:
        b = msgpack.packb(obj)
        ops["msgpack"] = lambda: msgpack.unpackb(b)
    if "orjson" in peers and orjson is not None:
        o = orjson.dumps(obj)
        ops["orjson"] = lambda: orjson.loads(o)
    return ops


def calls_for(fn, min_time):
    """Calls per batch so that one batch takes about min_time."""
    n = 1
    while True:
        start = time.perf_counter()
        for _ in range(n):
            fn()
        elapsed = time.perf_counter() - start
        if elapsed >= min_time or n >= 1 << 16:
            return n
        n = max(n * 2, int(n * min_time / max(elapsed, 1e-9) * 1.2))


def timed_rounds(ops, rounds, min_time, rng):
    """{name: [time per call in each round]}, the operations interleaved."""
    counts = {name: calls_for(fn, min_time) for name, fn in ops.items()}
    times = {name: [] for name in ops}
    names = list(ops)
    for _ in range(rounds):
        rng.shuffle(names)
        for name in names:
            fn, n = ops[name], counts[name]
            gc.collect()
            start = time.perf_counter()
            for _ in range(n):
                fn()
            times[name].append((time.perf_counter() - start) / n)
    return times


def ratio(times, a, b):
    if b not in times:
        return "-"
    return "%.2f" % statistics.median(x / y for x, y in zip(times[a], times[b]))


def report(kind, payload, items, times, base):
    columns = ["vs " + peer for peer in PEERS] + (["vs base"] if base is not None else [])
    for p in PROTOCOLS:
        name = "%s p%d" % (kind, p)
        t = statistics.median(times[name])
        cells = [ratio(times, name, peer) for peer in PEERS]
        if base is not None:
            cells.append(ratio(times, name, "base " + name))
        print("%-26s %-9s %10.3f %10.4f " % (payload, name, t * 1e3, t * 1e6 / items)
              + " ".join("%10s" % c for c in cells))
    sys.stdout.flush()
    return columns


def header(base):
    columns = ["vs " + peer for peer in PEERS] + (["vs base"] if base is not None else [])
    line = "%-26s %-9s %10s %10s " % ("payload", "operation", "ms", "us/item") + " ".join("%10s" % c for c in columns)
    print(line)
    print("-" * len(line))


def memory_child(payload_name, op_name):
    """Runs one encoder once under tracemalloc; prints peak, kept and output sizes."""
    import tracemalloc

    make = next(make for name, make, _, _ in PAYLOADS if name == payload_name)
    obj = make()
    ops = encoders(obj, PEERS, None)
    fn = ops[op_name]
    gc.collect()
    rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    tracemalloc.start()
    out = fn()
    size = len(out)
    _, peak = tracemalloc.get_traced_memory()
    del out
    gc.collect()
    kept, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    rss_after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"peak": peak, "kept": kept, "size": size, "rss": (rss_after - rss_before) * 1024}))


def memory_report(only):
    print("peak traced memory / output size, memory kept after the call, peak RSS growth (MB)")
    line = "%-26s %-10s %10s %8s %10s %10s" % ("payload", "encoder", "output MB", "peak/out", "kept KB", "rss MB")
    print(line)
    print("-" * len(line))
    for name, _, _, peers in PAYLOADS:
        if only not in name:
            continue
        ops = ["dumps p%d" % p for p in PROTOCOLS] + [p for p in PEERS if p in peers]
        for op in ops:
            if (op == "msgpack" and msgpack is None) or (op == "orjson" and orjson is None):
                continue
            result = subprocess.run([sys.executable, __file__, "--memory-child", name, op],
                                    capture_output=True, text=True)
            if result.returncode != 0:
                print("%-26s %-10s failed: %s" % (name, op, result.stderr.strip().splitlines()[-1:]))
                continue
            m = json.loads(result.stdout)
            print("%-26s %-10s %10.2f %8.2f %10.1f %10.1f" % (
                name, op, m["size"] / 1e6, m["peak"] / max(m["size"], 1), m["kept"] / 1024, m["rss"] / 1e6))
            sys.stdout.flush()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9, help="interleaved rounds (the median is kept)")
    parser.add_argument("--min-time", type=float, default=0.05, help="seconds per batch of calls")
    parser.add_argument("--only", default="", help="run only payloads whose name contains this")
    parser.add_argument("--memory", action="store_true", help="report peak memory instead of times")
    parser.add_argument("--base", default=None, help="path of another _korvex build to time beside this one")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--memory-child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.memory_child:
        memory_child(*args.memory_child)
        return
    if args.memory:
        memory_report(args.only)
        return

    base = load_base(args.base) if args.base else None
    rng = random.Random(args.seed)
    print("korvex time / other time, median of %d interleaved rounds (lower is better)" % args.rounds)
    header(base)
    for name, make, items, peers in PAYLOADS:
        if args.only not in name:
            continue
        obj = make()
        report("dumps", name, items, timed_rounds(encoders(obj, peers, base), args.rounds, args.min_time, rng), base)
        report("loads", name, items, timed_rounds(decoders(obj, peers, base), args.rounds, args.min_time, rng), base)
        del obj


if __name__ == "__main__":
    main()
