"""Times korvex.safe_loads against _korvex.loads on bench.py's payloads, and the inspector's throughput.

The loader table shows both times and their ratio for each payload and protocol (the
instances payload allows its class); the two are timed in turn, many times, and the
best of each is kept. The inspector table runs python -m korvex on
files it writes to a temporary directory: one of large payloads, one of many small
opcodes; throughput is the file size over the best wall time.

    python bench/bench_safe.py [--repeat N] [--min-time S] [--only SUBSTRING] [--no-inspector]
                               [--large-mib N] [--small-mib N]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
import timeit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _korvex  # noqa: E402
import korvex  # noqa: E402
from bench import PAYLOADS, PROTOCOLS, Small  # noqa: E402


def calls_for(fn, min_time):
    """How many calls make one timing of about min_time / 5."""
    number = 1
    while timeit.timeit(fn, number=number) < min_time / 5 and number < 1 << 20:
        number *= 2
    return number


def loader_table(args):
    print("safe_loads time / loads time (best of %d timings each, taken in turn)" % (4 * args.repeat))
    header = "%-24s %-4s %12s %15s %7s" % ("payload", "p", "loads (ms)", "safe_loads (ms)", "ratio")
    print(header)
    print("-" * len(header))
    for name, make, _, _ in PAYLOADS:
        if args.only not in name:
            continue
        obj = make()
        for p in PROTOCOLS:
            data = _korvex.dumps(obj, p)
            plain = lambda: _korvex.loads(data)  # noqa: E731
            safe = lambda: korvex.safe_loads(data, allow=[Small])  # noqa: E731
            # Taken in turn, many times: the machine's load changes more slowly than one timing.
            number = calls_for(plain, args.min_time)
            t_plain, t_safe = float("inf"), float("inf")
            for _ in range(4 * args.repeat):
                t_plain = min(t_plain, timeit.timeit(plain, number=number) / number)
                t_safe = min(t_safe, timeit.timeit(safe, number=number) / number)
            print("%-24s %-4d %12.3f %15.3f %7.3f" % (name, p, t_plain * 1e3, t_safe * 1e3, t_safe / t_plain))
            sys.stdout.flush()
        del obj


def write_files(folder, large_mib, small_mib):
    large = os.path.join(folder, "large.pkl")
    with open(large, "wb") as f:
        _korvex.dump([bytes([i % 256]) * (1 << 20) for i in range(large_mib)], f, 4)
    small = os.path.join(folder, "small.pkl")
    # About 2 bytes per BININT1 and one APPENDS per 1000 of them.
    with open(small, "wb") as f:
        _korvex.dump([i % 200 for i in range(small_mib * (1 << 19))], f, 4)
    mixed = os.path.join(folder, "mixed.pkl")
    with open(mixed, "wb") as f:
        n = small_mib * 25000
        _korvex.dump([{"k%d" % i: (i, "s%d" % i, i * 0.5, None)} for i in range(n)], f, 4)
    return [("large payloads", large), ("small opcodes", small), ("small containers", mixed)]


def inspector_table(args):
    with tempfile.TemporaryDirectory() as folder:
        files = write_files(folder, args.large_mib, args.small_mib)
        print()
        print("python -m korvex throughput (best of %d runs, output to /dev/null)" % args.repeat)
        header = "%-18s %10s %-8s %10s %12s %14s" % ("file", "MiB", "command", "seconds", "MiB/s", "opcodes/s")
        print(header)
        print("-" * len(header))
        for label, path in files:
            size = os.path.getsize(path)
            ops = int(subprocess.run([sys.executable, "-c", "import json,sys,korvex._inspect as i;"
                                      "sys.argv=['x','stats','--json',sys.argv[1]];"
                                      "i.main()", path], capture_output=True, text=True).stdout
                      .split('"opcodes": ')[1].split(",")[0])
            for command in ("stats", "globals", "dis"):
                seconds = float("inf")
                for _ in range(args.repeat if command != "dis" else 1):
                    with open(os.devnull, "w") as out:
                        start = time.perf_counter()
                        subprocess.run([sys.executable, "-m", "korvex", command, path], stdout=out, check=False)
                        seconds = min(seconds, time.perf_counter() - start)
                print("%-18s %10.1f %-8s %10.2f %12.1f %14.0f" % (
                    label, size / (1 << 20), command, seconds, size / (1 << 20) / seconds, ops / seconds))
                sys.stdout.flush()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--min-time", type=float, default=0.1)
    parser.add_argument("--only", default="")
    parser.add_argument("--no-inspector", action="store_true")
    parser.add_argument("--large-mib", type=int, default=1024)
    parser.add_argument("--small-mib", type=int, default=32)
    args = parser.parse_args(argv)
    loader_table(args)
    if not args.no_inspector:
        inspector_table(args)


if __name__ == "__main__":
    main()
