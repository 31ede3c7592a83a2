#!/usr/bin/env bash
# Runs the coverage-guided fuzz targets for a given time, then reports edge
# coverage of the module. Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
# (targets: reader roundtrip writer api; default all, SECONDS per target,
# default 600).
# Sets up what it needs: clang-14 and its runtimes (apt-get), atheris built
# with that clang, and an instrumented build of korvex in .venv-fuzz (built
# under build/fuzz-*, apart from the normal and sanitizer builds).
# Environment: KXFUZZ_JOBS (processes at once, default 4), KXFUZZ_TIMEOUT
# (seconds one input may take, default 10), KXFUZZ_RSS_MB (default 4096),
# KXFUZZ_SEED (worker n draws from seed KXFUZZ_SEED + n; default: random).
# Exit status: 0 only when no target found a crash, a sanitizer report, a
# hang or excess memory. Corpus, findings and logs stay in build/fuzz-work/.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/venv.sh"

seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(reader roundtrip writer api)
for t in "${targets[@]}"; do
    case $t in reader|roundtrip|writer|api) ;; *) echo "unknown target: $t" >&2; exit 2 ;; esac
done
jobs=${KXFUZZ_JOBS:-4}
timeout=${KXFUZZ_TIMEOUT:-10}
rss_mb=${KXFUZZ_RSS_MB:-4096}
seed=${KXFUZZ_SEED:-}

venv="$root/.venv-fuzz"
work="$root/build/fuzz-work"
mkdir -p "$work/logs"

# -- the toolchain -------------------------------------------------------------
have_toolchain() {
    command -v clang-14 >/dev/null && command -v clang++-14 >/dev/null &&
        [ -e "$(clang-14 -print-resource-dir)/lib/linux/libclang_rt.fuzzer_no_main-x86_64.a" ] &&
        [ -e "$(clang-14 -print-resource-dir)/lib/linux/libclang_rt.asan-x86_64.a" ]
}
if ! have_toolchain; then
    echo "== installing clang-14 and libclang-rt-14-dev"
    if [ "$(id -u)" -ne 0 ]; then
        echo "fuzz: clang-14 and libclang-rt-14-dev are missing; install them (apt-get needs root)" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >"$work/logs/apt.log" 2>&1 &&
        apt-get install -y -q clang-14 libclang-rt-14-dev >>"$work/logs/apt.log" 2>&1 ||
        { echo "fuzz: apt-get failed, see $work/logs/apt.log" >&2; exit 1; }
    have_toolchain || { echo "fuzz: clang-14 still lacks libFuzzer or ASan runtimes" >&2; exit 1; }
fi
export CC=clang-14 CXX=clang++-14

# -- atheris and the instrumented module ----------------------------------------
PY=$("$root/scripts/find_python.sh" 3.9) || exit 1  # atheris 2.3.0 builds for 3.9
make_venv "$PY" "$venv" || exit 1
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
preload="$site/asan_with_fuzzer.so"
if [ ! -e "$preload" ] || ! "$venv/bin/python" -c 'import atheris' 2>/dev/null; then
    echo "== building atheris 2.3.0 with clang-14 (a few minutes)"
    # From source: the runtimes it builds must match the compiler that
    # instruments korvex, which a prebuilt wheel's do not.
    CLANG_BIN=clang-14 "$venv/bin/python" -m pip install -q --no-binary atheris "atheris==2.3.0" ||
        { echo "fuzz: could not build atheris" >&2; exit 1; }
fi
echo "== building korvex with KORVEX_FUZZ=ON into .venv-fuzz"
KORVEX_FUZZ=ON install_korvex "$venv" "$root" || { echo "fuzz: could not build korvex" >&2; exit 1; }
# Coverage is measured on a build without UBSan (whose checks are edges of
# their own), put beside the venv rather than in it.
cov_site="$root/build/fuzzcov-site"
rm -rf "$cov_site"
KORVEX_FUZZ=ON KORVEX_FUZZ_COVERAGE=ON "$venv/bin/python" -m pip install -q --no-deps --target "$cov_site" "$root" ||
    { echo "fuzz: could not build korvex for coverage" >&2; exit 1; }

# The interpreter is not instrumented: the ASan runtime (with libFuzzer) is
# preloaded, and every allocation goes through malloc so that ASan sees it.
# Leak checking is off: the interpreter's caches would be reported on every
# input (the test suite's leak check covers the module).
export LD_PRELOAD="$preload"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:handle_abort=1:symbolize=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)}
harness="$root/fuzz/fuzz_korvex.py"
run_py() { (cd "$work" && "$venv/bin/python" "$@"); }

# -- seeds ----------------------------------------------------------------------
rm -rf "$work/seeds"
run_py "$root/fuzz/fuzz_seeds.py" "$work/seeds" "$work/opcodes.dict" || { echo "fuzz: could not write seeds" >&2; exit 1; }

# -- fuzzing ----------------------------------------------------------------------
max_len() { case $1 in reader) echo 8192 ;; *) echo 4096 ;; esac; }
# The generating targets read their input as decisions: short inputs make
# small graphs, so inputs may be long from the start.
len_control() { case $1 in reader) echo 100 ;; *) echo 0 ;; esac; }

# One libFuzzer process on target $1, worker $2; its exit status is kept.
fuzz_one() {
    local t=$1 n=$2
    local corpus="$work/corpus/$t" artifacts="$work/artifacts/$t"
    mkdir -p "$corpus" "$artifacts"
    local extra=()
    [ "$t" = reader ] && extra+=(-dict="$work/opcodes.dict")
    [ -n "$seed" ] && extra+=(-seed=$((seed + n)))
    run_py "$harness" "$t" "$corpus" "$work/seeds/$t" "${extra[@]}" \
        -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb="$rss_mb" -malloc_limit_mb=1024 \
        -max_len="$(max_len "$t")" -len_control="$(len_control "$t")" \
        -artifact_prefix="$artifacts/" -print_final_stats=1 \
        >"$work/logs/$t-$n.log" 2>&1
    echo $? >"$work/logs/$t-$n.status"
}

# One process per target; spare processes go to the targets in order, the
# reader first (it has the most to reach). With fewer processes than targets,
# the targets run in turns.
workers=("${targets[@]}")
i=0
while [ ${#workers[@]} -lt "$jobs" ]; do
    workers+=("${targets[$((i % ${#targets[@]}))]}")
    i=$((i + 1))
done
echo "== fuzzing for ${seconds}s each: ${workers[*]} (at most $jobs at once)"
rm -f "$work"/logs/*.status
n=0
for t in "${workers[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
    fuzz_one "$t" "$n" &
    n=$((n + 1))
done
wait

status=0
n=0
for t in "${workers[@]}"; do
    log="$work/logs/$t-$n.log"
    rc=$(cat "$work/logs/$t-$n.status" 2>/dev/null || echo 1)
    stats=$(grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" | tr '\n' ' ')
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
    if [ "$rc" -eq 0 ]; then
        echo "== $t (worker $n): passed; $cov; $stats"
    else
        echo "== $t (worker $n): FAILED (exit status $rc); $cov; $stats"
        grep -E -A3 'ERROR: |runtime error:|Uncaught Python exception' "$log" | grep -v '^    #' | head -24
        grep -E 'Test unit written' "$log" | head -2
        echo "   (log: $log)"
        status=1
    fi
    n=$((n + 1))
done

# -- coverage of the module ---------------------------------------------------------
# Every target's corpus in one run, each input prefixed by its target's number.
replay="$work/replay"
rm -rf "$replay"
"$venv/bin/python" "$root/fuzz/fuzz_coverage.py" gather "$work" "$replay" || exit 1
echo "== coverage over $(find "$replay" -type f | wc -l) inputs"
if PYTHONPATH="$cov_site" run_py "$harness" replay "$replay" -runs=0 -max_len=9000 -timeout="$timeout" -rss_limit_mb="$rss_mb" \
        -print_coverage=1 >"$work/logs/coverage.log" 2>&1; then
    "$venv/bin/python" "$root/fuzz/fuzz_coverage.py" report "$work/logs/coverage.log" "$work/coverage-by-file.txt"
    echo "   (per file: $work/coverage-by-file.txt)"
else
    echo "== coverage: the replay failed (log: $work/logs/coverage.log)"
    status=1
fi
[ $status -eq 0 ] && echo "== fuzz: passed" || echo "== fuzz: FAILED"
exit $status
