"""Times _korvex's dumps, dump, loads and load against marshal and json on fixed payloads.

Each cell is the time of the korvex operation divided by the time of
marshal's (or json's) in-memory dumps or loads, both measured in this run
with timeit (best of several repeats); dump and load go through an
io.BytesIO file, so their ratios include the file's own calls. "-" means the baseline cannot handle the payload;
"n/a" means the korvex operation is not available yet or failed.

    python bench/bench.py [--repeat N] [--min-time S] [--only SUBSTRING]
"""
import argparse
import io
import json
import marshal
import sys
import timeit

import _korvex

PROTOCOLS = (2, 4, 5)


class Small:
    """A small class, found by name when the stream is read back."""

    def __init__(self, i):
        self.a = i
        self.b = "n%d" % i
        self.c = i * 0.5


def nested(depth):
    obj = []
    for _ in range(depth):
        obj = [obj]
    return obj


def mixed(i):
    return (i, "v%d" % i, i * 0.25, None, True)[i % 5]


# name, factory, marshal can take it, json can take it
PAYLOADS = [
    ("100,000 small ints", lambda: list(range(100000)), True, True),
    ("100,000 floats", lambda: [i * 0.5 + 0.1 for i in range(100000)], True, True),
    ("10,000 short str", lambda: ["s%d" % i for i in range(10000)], True, True),
    ("dict, 10,000 str keys", lambda: {"k%d" % i: mixed(i) for i in range(10000)}, True, True),
    ("10,000 records", lambda: [(i, "r%d" % i, i * 1.5, None) for i in range(10000)], True, True),
    ("100 lists 100 deep", lambda: [nested(100) for _ in range(100)], True, True),
    ("100 bytes of 1 MiB", lambda: [bytes([i]) * (1 << 20) for i in range(100)], True, False),
    ("10,000 small instances", lambda: [Small(i) for i in range(10000)], False, False),
]


def best(fn, repeat, min_time):
    """Best time of one call, in seconds."""
    timer = timeit.Timer(fn)
    number = 1
    while True:
        elapsed = timer.timeit(number)
        if elapsed >= min_time / 5 or number >= 1 << 20:
            break
        number *= 2
    times = [elapsed] + timer.repeat(repeat - 1, number)
    return min(times) / number


def korvex_ops(obj):
    """(operation name, callable or exception) for every korvex operation."""
    ops = []
    for p in PROTOCOLS:
        ops.append(("dumps p%d" % p, "dumps", lambda p=p: _korvex.dumps(obj, p)))
    for p in PROTOCOLS:
        ops.append(("dump p%d" % p, "dump", lambda p=p: _korvex.dump(obj, io.BytesIO(), p)))
    for p in PROTOCOLS:
        try:
            data = _korvex.dumps(obj, p)
        except Exception as exc:
            ops.append(("loads p%d" % p, "loads", exc))
            ops.append(("load p%d" % p, "load", exc))
            continue
        ops.append(("loads p%d" % p, "loads", lambda data=data: _korvex.loads(data)))
        ops.append(("load p%d" % p, "load", lambda data=data: _korvex.load(io.BytesIO(data))))
    order = {"dumps": 0, "dump": 1, "loads": 2, "load": 3}
    return sorted(ops, key=lambda op: order[op[1]])


def baseline_ops(obj, use_marshal, use_json):
    """{kind: {"marshal": callable, "json": callable}} for the baselines the payload allows."""
    ops = {"dumps": {}, "dump": {}, "loads": {}, "load": {}}
    if use_marshal:
        m = marshal.dumps(obj)
        ops["dumps"]["marshal"] = lambda: marshal.dumps(obj)
        ops["dump"]["marshal"] = lambda: marshal.dumps(obj)
        ops["loads"]["marshal"] = lambda: marshal.loads(m)
        ops["load"]["marshal"] = lambda: marshal.loads(m)
    if use_json:
        j = json.dumps(obj)
        ops["dumps"]["json"] = lambda: json.dumps(obj)
        ops["dump"]["json"] = lambda: json.dumps(obj)
        ops["loads"]["json"] = lambda: json.loads(j)
        ops["load"]["json"] = lambda: json.loads(j)
    return ops


def available(fn):
    try:
        fn()
    except Exception as exc:
        return exc
    return None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="repeats per measurement (best is kept)")
    parser.add_argument("--min-time", type=float, default=0.2,
                        help="approximate seconds spent per measurement")
    parser.add_argument("--only", default="", help="run only payloads whose name contains this")
    args = parser.parse_args(argv)

    print("korvex time / baseline time (lower is better; best of %d repeats)" % args.repeat)
    header = "%-24s %-10s %12s %11s %9s" % ("payload", "operation", "korvex (ms)", "vs marshal", "vs json")
    print(header)
    print("-" * len(header))
    for name, make, use_marshal, use_json in PAYLOADS:
        if args.only not in name:
            continue
        obj = make()
        baselines = baseline_ops(obj, use_marshal, use_json)
        base_times = {}
        for op_name, kind, fn in korvex_ops(obj):
            if isinstance(fn, Exception):
                error = fn
            else:
                error = available(fn)
            if error is not None:
                reason = type(error).__name__
                print("%-24s %-10s %12s %11s %9s   (%s)" % (name, op_name, "n/a", "n/a", "n/a", reason))
                continue
            t = best(fn, args.repeat, args.min_time)
            cells = []
            for base in ("marshal", "json"):
                base_fn = baselines[kind].get(base)
                if base_fn is None:
                    cells.append("-")
                    continue
                if (kind, base) not in base_times:
                    base_times[kind, base] = best(base_fn, args.repeat, args.min_time)
                cells.append("%.2f" % (t / base_times[kind, base]))
            print("%-24s %-10s %12.3f %11s %9s" % (name, op_name, t * 1e3, cells[0], cells[1]))
            sys.stdout.flush()
        del obj, baselines


if __name__ == "__main__":
    main()
