#!/usr/bin/env bash
# Prints the path of a working Python 3.9 interpreter, or fails with a message.
# A pyenv shim named python3.9 may exist and still refuse to run, so every
# candidate is asked for its version before it is accepted.
set -u
candidates=()
[ -n "${KORVEX_PYTHON:-}" ] && candidates+=("$KORVEX_PYTHON")
for d in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.9*/bin /root/.pyenv/versions/3.9*/bin; do
  [ -x "$d/python3.9" ] && candidates+=("$d/python3.9")
done
for name in python3.9 python3; do
  p=$(command -v "$name" 2>/dev/null) && candidates+=("$p")
done
for p in "${candidates[@]}"; do
  v=$("$p" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null) || continue
  if [ "$v" = "3.9" ]; then
    echo "$p"
    exit 0
  fi
done
echo "korvex needs Python 3.9 (with its headers); none was found. Install it (for example with pyenv) or set KORVEX_PYTHON to its path." >&2
exit 1
