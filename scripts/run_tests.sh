#!/usr/bin/env bash
# Runs the test suite against korvex built for every supported interpreter:
#   3.9  normal build (with the leak check), then ASan+UBSan build (with it)
#   3.10, 3.11, 3.12  normal build, without the leak repetitions
#   3.13 normal build (with the leak check), then ASan+UBSan build (with it)
# Each pass builds into its own venv, .venv-X.Y or .venv-X.Y-asan; the
# sanitizer passes preload gcc's runtimes into the (uninstrumented) interpreter.
#
#   scripts/run_tests.sh [--python X.Y]... [--pass normal|sanitizer] [--jobs N] [pytest args]
#
# --python (repeatable) runs only those interpreters' passes, --pass only that
# kind of pass; --jobs runs up to N passes at once (default: the number of
# processors), each shown whole when it ends. The rest goes to pytest in every
# pass (e.g. -x -k memo, or --leakcheck=off to skip the leak repetitions).
# Exit status: 0 only when every pass ran tests and all of them passed; every
# interpreter must be found before anything runs.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/venv.sh"

# version, kind, extra pytest arguments (in front of the caller's)
PLAN=(
    "3.9 normal"
    "3.9 sanitizer"
    "3.10 normal --leakcheck=off"
    "3.11 normal --leakcheck=off"
    "3.12 normal --leakcheck=off"
    "3.13 normal"
    "3.13 sanitizer"
)

only_versions=()
only_kind=""
jobs=$(nproc 2>/dev/null || echo 1)
while [ $# -gt 0 ]; do
    case $1 in
        --python) only_versions+=("${2:?--python needs a version, e.g. 3.12}"); shift 2 ;;
        --python=*) only_versions+=("${1#--python=}"); shift ;;
        --pass) only_kind=${2:?--pass needs normal or sanitizer}; shift 2 ;;
        --pass=*) only_kind=${1#--pass=}; shift ;;
        --jobs) jobs=${2:?--jobs needs a number}; shift 2 ;;
        --jobs=*) jobs=${1#--jobs=}; shift ;;
        *) break ;;
    esac
done
case $only_kind in
    ""|normal|sanitizer) ;;
    *) echo "--pass takes normal or sanitizer, not '$only_kind'" >&2; exit 2 ;;
esac
case $jobs in
    ""|*[!0-9]*|0) echo "--jobs takes a number of passes to run at once, not '$jobs'" >&2; exit 2 ;;
esac

# The passes to run: the plan, narrowed by --python and --pass. A version or
# pass asked for outside the plan still runs (without extra arguments).
passes=()
if [ ${#only_versions[@]} -eq 0 ]; then
    for p in "${PLAN[@]}"; do
        read -r v k _ <<<"$p"
        [ -z "$only_kind" ] || [ "$k" = "$only_kind" ] && passes+=("$p")
    done
else
    for want in "${only_versions[@]}"; do
        case $want in
            3.9|3.10|3.11|3.12|3.13) ;;
            *) echo "korvex supports CPython 3.9, 3.10, 3.11, 3.12 and 3.13, not '$want'" >&2; exit 2 ;;
        esac
        found=0
        for p in "${PLAN[@]}"; do
            read -r v k _ <<<"$p"
            [ "$v" = "$want" ] || continue
            if [ -z "$only_kind" ] || [ "$k" = "$only_kind" ]; then
                passes+=("$p")
                found=1
            fi
        done
        [ $found -eq 1 ] || passes+=("$want $only_kind")
    done
fi
if [ ${#passes[@]} -eq 0 ]; then
    echo "no pass selected" >&2
    exit 2
fi

# Every interpreter first: a missing one fails the run before any build.
declare -A python_of=()
missing=()
for p in "${passes[@]}"; do
    read -r v _ <<<"$p"
    [ -n "${python_of[$v]+known}" ] && continue
    if py=$("$root/scripts/find_python.sh" "$v"); then
        python_of[$v]=$py
    else
        python_of[$v]=""
        missing+=("$v")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "== FAILED: no usable Python ${missing[*]} (each pass needs its interpreter with its headers)"
    exit 1
fi

needs_sanitizer=0
for p in "${passes[@]}"; do
    read -r _ k _ <<<"$p"
    [ "$k" = sanitizer ] && needs_sanitizer=1
done
if [ $needs_sanitizer -eq 1 ]; then
    libasan=$(gcc -print-file-name=libasan.so)
    libubsan=$(gcc -print-file-name=libubsan.so)
    if [ ! -e "$libasan" ] || [ ! -e "$libubsan" ]; then
        echo "== FAILED: gcc's sanitizer runtimes libasan.so/libubsan.so not found (the sanitizer passes need them)"
        exit 1
    fi
fi

# pytest runs from an empty directory outside the source tree, so that the
# installed package is what gets imported; each pass has its own.
base=$(mktemp -d "${TMPDIR:-/tmp}/korvex-tests.XXXXXX")
trap 'rm -rf "$base"' EXIT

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

run_normal() {
    local name=$1 venv=$2
    shift 2
    (cd "$workdir" && HYPOTHESIS_PROFILE=${HYPOTHESIS_PROFILE:-ci} \
        "$venv/bin/python" -m pytest "${pytest_args[@]}" "$@")
    judge "$name" $?
}

run_sanitizer() {
    local name=$1 version=$2 venv=$3
    shift 3
    local log="$workdir/asan.log" reports="$workdir/sanitizer-reports" supp="$workdir/lsan.supp"
    rm -rf "$reports"
    mkdir -p "$reports"
    cp "$root/scripts/lsan.supp" "$supp"
    case $version in
        3.9|3.10|3.11) ;;
        *) cat "$root/scripts/lsan-immortal.supp" >>"$supp" ;;
    esac
    # From 3.12 the interpreter's guard lets C code recurse to a fixed depth
    # (10000 in 3.13) sized for normal frames; the sanitizer build's frames are
    # several times larger, so this pass gets a larger stack (the normal build
    # needs under 2 MiB for that depth).
    local stack=65536
    # PYTHONMALLOC=malloc sends every interpreter allocation through malloc, so
    # that ASan sees overruns of small objects and LeakSanitizer can trace
    # reachability (pymalloc's arenas are invisible to it).
    # pytest captures fd 2 while a test runs, and a report written there would
    # be lost when the sanitizer ends the process: ASan reports go to files
    # (log_path; any report file, also one from a child process, fails the
    # pass), and --capture=sys leaves fd 2 alone for UBSan, which writes there.
    (cd "$workdir" && \
        { [ "$(ulimit -s)" = unlimited ] || [ "$(ulimit -s)" -ge $stack ] || ulimit -S -s $stack ||
          echo "== note: could not raise the stack limit to $stack KiB"; } && \
        LD_PRELOAD="$libasan:$libubsan" \
        PYTHONMALLOC=malloc \
        ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:exitcode=99:allocator_may_return_null=1:log_path=$reports/asan" \
        LSAN_OPTIONS="suppressions=$supp:print_suppressions=0" \
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=98" \
        KORVEX_SANITIZED=1 \
        HYPOTHESIS_PROFILE=asan \
        "$venv/bin/python" -m pytest --capture=sys "${pytest_args[@]}" "$@" 2>&1 | tee "$log")
    local rc=$?
    if [ -n "$(ls -A "$reports")" ]; then
        for f in "$reports"/*; do
            echo "---- $(basename "$f")"
            cat "$f"
        done
        echo "== $name: FAILED: sanitizer report above (pytest exit status $rc)"
        return 1
    elif grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$log"; then
        echo "== $name: FAILED: sanitizer report in the output above (pytest exit status $rc)"
        return 1
    elif [ "$rc" -eq 99 ] || [ "$rc" -eq 98 ]; then
        echo "== $name: FAILED: the sanitizer stopped the run (exit status $rc)"
        return 1
    fi
    judge "$name" "$rc"
}

# run_pass I: builds and runs pass I; its verdict goes to $base/I.result.
run_pass() {
    local i=$1 v k extra name venv started
    read -r v k extra <<<"${passes[$i]}"
    local extra_args=()
    [ -n "${extra:-}" ] && read -r -a extra_args <<<"$extra"
    [ -n "$k" ] || k=normal
    workdir="$base/$i"
    mkdir -p "$workdir"
    started=$SECONDS
    if [ "$k" = sanitizer ]; then
        name="Python $v, sanitizer build"
        venv="$root/.venv-$v-asan"
        echo "== building korvex for Python $v with KORVEX_SANITIZE=ON into ${venv#$root/}"
        if make_venv "${python_of[$v]}" "$venv" && KORVEX_SANITIZE=ON install_korvex "$venv" "$root" pytest hypothesis; then
            run_sanitizer "$name" "$v" "$venv" "${extra_args[@]}" "${caller_args[@]}"
        else
            echo "== $name: FAILED: could not build or install"
            false
        fi
    else
        name="Python $v, normal build"
        venv="$root/.venv-$v"
        echo "== building korvex for Python $v into ${venv#$root/}"
        # One mypy major on every interpreter: mypy 2 (3.10 and later only)
        # gives some misuses of the typed usage file other error codes.
        if make_venv "${python_of[$v]}" "$venv" && install_korvex "$venv" "$root" pytest hypothesis "mypy<2"; then
            run_normal "$name" "$venv" "${extra_args[@]}" "${caller_args[@]}"
        else
            echo "== $name: FAILED: could not build or install"
            false
        fi
    fi
    local rc=$?
    printf '%-28s %-7s %4ds\n' "$name" "$([ $rc -eq 0 ] && echo passed || echo FAILED)" $((SECONDS - started)) \
        >"$base/$i.result"
}

caller_args=("$@")
if [ "$jobs" -eq 1 ] || [ ${#passes[@]} -eq 1 ]; then
    for i in "${!passes[@]}"; do
        (run_pass "$i")
    done
else
    # Passes run side by side, each into its own log, shown whole when it ends.
    echo "== running ${#passes[@]} passes, $jobs at a time"
    running=0
    for i in "${!passes[@]}"; do
        if [ $running -ge "$jobs" ]; then
            wait -n
            running=$((running - 1))
        fi
        (run_pass "$i" >"$base/$i.log" 2>&1
         if command -v flock >/dev/null; then flock "$base/print.lock" cat "$base/$i.log"; else cat "$base/$i.log"; fi) &
        running=$((running + 1))
    done
    wait
fi

status=0
echo "== summary"
for i in "${!passes[@]}"; do
    if [ -s "$base/$i.result" ]; then
        printf '   %s' "$(cat "$base/$i.result")"
        grep -q ' passed ' "$base/$i.result" || status=1
    else
        printf '   %-28s %s' "${passes[$i]}" "FAILED (no verdict)"
        status=1
    fi
    echo
done
exit $status
