#!/usr/bin/env bash
# find_python.sh X.Y: prints the path of a working CPython X.Y with its C
# headers, or fails with a message naming the version. A pyenv shim named
# pythonX.Y may exist and still refuse to run, so every candidate is run and
# asked for its version. KORVEX_PYTHON_X_Y (e.g. KORVEX_PYTHON_3_12) names one
# to try first; KORVEX_PYTHON is tried for every version.
set -u
want=${1:?usage: find_python.sh X.Y}
var="KORVEX_PYTHON_${want//./_}"
candidates=()
[ -n "${!var:-}" ] && candidates+=("${!var}")
[ -n "${KORVEX_PYTHON:-}" ] && candidates+=("$KORVEX_PYTHON")
for d in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$want".*/bin /root/.pyenv/versions/"$want".*/bin; do
  [ -x "$d/python$want" ] && candidates+=("$d/python$want")
done
for name in "python$want" python3; do
  p=$(command -v "$name" 2>/dev/null) && candidates+=("$p")
done
no_headers=""
for p in "${candidates[@]}"; do
  v=$("$p" -c 'import sys; print("%d.%d" % sys.version_info[:2] if sys.implementation.name == "cpython" else "")' 2>/dev/null) || continue
  [ "$v" = "$want" ] || continue
  if "$p" -c 'import os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null; then
    echo "$p"
    exit 0
  fi
  no_headers="$p"
done
if [ -n "$no_headers" ]; then
  echo "korvex needs the Python $want headers (Python.h); $no_headers has none. Install the development files, or set $var to a Python $want that has them." >&2
else
  echo "korvex needs Python $want (with its headers); none was found. Install it (for example with pyenv) or set $var to its path." >&2
fi
exit 1
