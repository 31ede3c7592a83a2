"""Sums libFuzzer's per-function edge coverage (-print_coverage=1) by side of the module: reader, writer, shared.

Usage: fuzz_coverage.py LOG [REPORT]; prints the summary and writes per-file figures to REPORT.
"""
import collections
import re
import sys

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


def main():
    with open(sys.argv[1], errors="replace") as f:
        files, sides = summarise(f)
    if not files:
        print("coverage: no per-function coverage found in %s" % sys.argv[1])
        return 1
    for key in ("reader", "writer", "shared", "module"):
        covered, total = sides[key]
        print("coverage %-7s %5d of %5d edges (%.1f%%)" % (key, covered, total, percent(covered, total)))
    if len(sys.argv) > 2:
        with open(sys.argv[2], "w") as out:
            for path in sorted(files):
                covered, total = files[path]
                out.write("%6.1f%% %5d/%-5d %s\n" % (percent(covered, total), covered, total, path))
    return 0


if __name__ == "__main__":
    sys.exit(main())
