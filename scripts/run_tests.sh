#!/usr/bin/env bash
# Runs the whole test suite twice: against a normal build installed into .venv,
# then against an ASan+UBSan build installed into .venv-asan, with the
# sanitizer runtimes preloaded into the (uninstrumented) interpreter.
# Extra arguments are passed to pytest in both passes (e.g. -k memo -x).
# Exit status: 0 only when both passes ran tests and all of them passed.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/venv.sh"

PY=$("$root/scripts/find_python39.sh") || exit 1

# pytest runs from an empty directory outside the source tree, so that the
# installed package is what gets imported.
workdir=$(mktemp -d "${TMPDIR:-/tmp}/korvex-tests.XXXXXX")
trap 'rm -rf "$workdir"' EXIT

pytest_args=(-p no:cacheprovider -q -ra "$root/tests")

# Interprets a pytest exit status; prints why a pass failed.
judge() {
    local name=$1 rc=$2
    case $rc in
        0) echo "== $name: passed"; return 0 ;;
        5) echo "== $name: FAILED: pytest collected no tests (is $root/tests empty or deselected?)" ;;
        *) echo "== $name: FAILED (pytest exit status $rc)" ;;
    esac
    return 1
}

status=0

# -- pass 1: normal build ---------------------------------------------------
echo "== building korvex into .venv"
if make_venv "$PY" "$root/.venv" && install_korvex "$root/.venv" "$root" pytest hypothesis mypy; then
    (cd "$workdir" && HYPOTHESIS_PROFILE=${HYPOTHESIS_PROFILE:-ci} \
        "$root/.venv/bin/python" -m pytest "${pytest_args[@]}" "$@")
    judge "tests (normal build)" $? || status=1
else
    echo "== tests (normal build): FAILED: could not build or install"
    status=1
fi

# -- pass 2: ASan + UBSan build ---------------------------------------------
echo "== building korvex with KORVEX_SANITIZE=ON into .venv-asan"
libasan=$(gcc -print-file-name=libasan.so)
libubsan=$(gcc -print-file-name=libubsan.so)
if [ ! -e "$libasan" ] || [ ! -e "$libubsan" ]; then
    echo "== tests (sanitizer build): FAILED: gcc's libasan.so/libubsan.so not found"
    exit 1
fi
if make_venv "$PY" "$root/.venv-asan" && KORVEX_SANITIZE=ON install_korvex "$root/.venv-asan" "$root" pytest hypothesis; then
    log="$workdir/asan.log"
    reports="$workdir/sanitizer-reports"
    mkdir -p "$reports"
    # PYTHONMALLOC=malloc sends every interpreter allocation through malloc, so
    # that ASan sees overruns of small objects and LeakSanitizer can trace
    # reachability (pymalloc's arenas are invisible to it).
    # pytest captures fd 2 while a test runs, and a report written there would
    # be lost when the sanitizer ends the process: ASan reports go to files
    # (log_path; any report file, also one from a child process, fails the
    # pass), and --capture=sys leaves fd 2 alone for UBSan, which writes there.
    (cd "$workdir" && \
        LD_PRELOAD="$libasan:$libubsan" \
        PYTHONMALLOC=malloc \
        ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:exitcode=99:allocator_may_return_null=1:log_path=$reports/asan" \
        LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0" \
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=98" \
        KORVEX_SANITIZED=1 \
        HYPOTHESIS_PROFILE=asan \
        "$root/.venv-asan/bin/python" -m pytest --capture=sys "${pytest_args[@]}" "$@" 2>&1 | tee "$log")
    rc=$?
    if [ -n "$(ls -A "$reports")" ]; then
        for f in "$reports"/*; do
            echo "---- $(basename "$f")"
            cat "$f"
        done
        echo "== tests (sanitizer build): FAILED: sanitizer report above (pytest exit status $rc)"
        status=1
    elif grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$log"; then
        echo "== tests (sanitizer build): FAILED: sanitizer report in the output above (pytest exit status $rc)"
        status=1
    elif [ "$rc" -eq 99 ] || [ "$rc" -eq 98 ]; then
        echo "== tests (sanitizer build): FAILED: the sanitizer stopped the run (exit status $rc)"
        status=1
    else
        judge "tests (sanitizer build)" "$rc" || status=1
    fi
else
    echo "== tests (sanitizer build): FAILED: could not build or install"
    status=1
fi

exit $status
