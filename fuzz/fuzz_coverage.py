"""Coverage reports: gathers every target's inputs for one replay, and sums libFuzzer's per-function edge
coverage (-print_coverage=1) by side of the module: reader, writer, shared.

Usage: fuzz_coverage.py gather WORK REPLAY_DIR   (inputs of WORK/corpus/* and WORK/seeds/*)
       fuzz_coverage.py report LOG [REPORT]      (prints the summary, writes per-file figures to REPORT)
"""
import collections
import os
import re
import sys

# The replay target's numbering of the targets: an input's first byte.
REPLAY_TARGETS = ("reader", "roundtrip", "writer", "api")

LINE = re.compile(r"^(UN)?COVERED_FUNC: hits: \d+ edges: (\d+)/(\d+) (.*) (\S+):\d+$")
SIDES = (("reader", "/src/unpickler/"), ("writer", "/src/pickler/"), ("shared", "/src/module/"),
         ("shared", "/src/format/"))


def side_of(path):
    for side, part in SIDES:
        if part in path:
            return side
    return None


def summarise(lines):
    files = collections.defaultdict(lambda: [0, 0])
    for line in lines:
        m = LINE.match(line.strip())
        if not m:
            continue
        covered, total, path = int(m.group(2)), int(m.group(3)), m.group(5)
        if side_of(path) is None:
            continue  # out-of-line copies of the interpreter's inline functions
        files[path][0] += covered
        files[path][1] += total
    sides = collections.defaultdict(lambda: [0, 0])
    for path, (covered, total) in files.items():
        for key in (side_of(path), "module"):
            sides[key][0] += covered
            sides[key][1] += total
    return files, sides


def percent(covered, total):
    return 100.0 * covered / total if total else 0.0


def gather(work, replay):
    os.makedirs(replay, exist_ok=True)
    count = 0
    for number, target in enumerate(REPLAY_TARGETS):
        for kind in ("corpus", "seeds"):
            directory = os.path.join(work, kind, target)
            if not os.path.isdir(directory):
                continue
            for name in os.listdir(directory):
                with open(os.path.join(directory, name), "rb") as f:
                    data = f.read()
                with open(os.path.join(replay, "%s-%s-%s" % (target, kind, name)), "wb") as f:
                    f.write(bytes([number]) + data)
                count += 1
    return count


def main():
    if sys.argv[1] == "gather":
        gather(sys.argv[2], sys.argv[3])
        return 0
    log = sys.argv[2]
    with open(log, errors="replace") as f:
        files, sides = summarise(f)
    if not files:
        print("coverage: no per-function coverage found in %s" % log)
        return 1
    for key in ("reader", "writer", "shared", "module"):
        covered, total = sides[key]
        print("coverage %-7s %5d of %5d edges (%.1f%%)" % (key, covered, total, percent(covered, total)))
    if len(sys.argv) > 3:
        with open(sys.argv[3], "w") as out:
            for path in sorted(files):
                covered, total = files[path]
                out.write("%6.1f%% %5d/%-5d %s\n" % (percent(covered, total), covered, total, path))
    return 0


if __name__ == "__main__":
    sys.exit(main())
