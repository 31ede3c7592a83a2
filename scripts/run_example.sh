#!/usr/bin/env bash
# Builds korvex into .venv and runs examples/roundtrip.py.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/venv.sh"
PY=$("$root/scripts/find_python.sh" 3.9)
make_venv "$PY" "$root/.venv"
install_korvex "$root/.venv" "$root"
# Run from outside the source tree so the installed module is the one used.
cd "${TMPDIR:-/tmp}"
exec "$root/.venv/bin/python" "$root/examples/roundtrip.py" "$@"
