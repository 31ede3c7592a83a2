"""Writes korvex/_opcodes.py from src/format/opcodes.def, the opcode list the C++ code is built from.

    python gen_opcodes.py OPCODES_DEF OUTPUT_PY
"""
import os
import re
import sys

ENTRY = re.compile(r"^KX_OPCODE\(\s*([A-Z0-9_]+)\s*,\s*(0x[0-9A-Fa-f]{2})\s*,\s*([a-z0-9_]+)\s*,\s*([0-5])\s*\)\s*$")
ARGUMENTS = {"none", "uint1", "uint2", "int4", "uint4", "uint8", "float8", "line", "line2",
             "bytes_uint1", "bytes_uint4", "bytes_int4", "bytes_uint8"}


def parse(text):
    entries = []
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("//"):
            continue
        m = ENTRY.match(line)
        if m is None:
            raise SystemExit(f"opcodes.def:{number}: not an opcode entry: {line}")
        name, code, argument, protocol = m.group(1), int(m.group(2), 16), m.group(3), int(m.group(4))
        if argument not in ARGUMENTS:
            raise SystemExit(f"opcodes.def:{number}: unknown argument layout {argument!r}")
        entries.append((name, code, argument, protocol))
    if len({e[0] for e in entries}) != len(entries) or len({e[1] for e in entries}) != len(entries):
        raise SystemExit("opcodes.def: a name or a byte appears twice")
    return entries


def render(entries):
    lines = ['"""The opcodes of the stream format: generated from src/format/opcodes.def, do not edit."""',
             "",
             "# (name, byte, argument layout, lowest protocol that emits it)",
             "OPCODES = ("]
    lines += [f"    ({name!r}, 0x{code:02X}, {argument!r}, {protocol})," for name, code, argument, protocol in entries]
    lines += [")", ""]
    return "\n".join(lines)


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__)
    with open(argv[1], encoding="utf-8") as f:
        entries = parse(f.read())
    os.makedirs(os.path.dirname(os.path.abspath(argv[2])), exist_ok=True)
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(render(entries))


if __name__ == "__main__":
    main(sys.argv)
