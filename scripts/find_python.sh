#!/usr/bin/env bash
# Prints the path of a working Python 3.9 interpreter with its C headers, or
# fails with a message. A pyenv shim named python3.9 may exist and still
# refuse to run, so every candidate is run and asked for its version.
set -u
candidates=()
[ -n "${KORVEX_PYTHON:-}" ] && candidates+=("$KORVEX_PYTHON")
for d in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.9*/bin /root/.pyenv/versions/3.9*/bin; do
  [ -x "$d/python3.9" ] && candidates+=("$d/python3.9")
done
for name in python3.9 python3; do
  p=$(command -v "$name" 2>/dev/null) && candidates+=("$p")
done
no_headers=""
for p in "${candidates[@]}"; do
  v=$("$p" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null) || continue
  [ "$v" = "3.9" ] || continue
  if "$p" -c 'import os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null; then
    echo "$p"
    exit 0
  fi
  no_headers="$p"
done
if [ -n "$no_headers" ]; then
  echo "korvex needs the Python 3.9 headers (Python.h); $no_headers has none. Install the development files, or set KORVEX_PYTHON to a Python 3.9 that has them." >&2
else
  echo "korvex needs Python 3.9 (with its headers); none was found. Install it (for example with pyenv) or set KORVEX_PYTHON to its path." >&2
fi
exit 1
