# Shell helpers shared by run_tests.sh and run_example.sh (sourced, not run).

# make_venv PYTHON DIR: makes DIR a working venv of PYTHON, recreating it when
# it is missing, broken or made by another interpreter (for example after the
# interpreter moved or was upgraded).
make_venv() {
    local py=$1 dir=$2 want
    want=$("$py" -c 'import sys; print(sys.version)') || { echo "$py does not run" >&2; return 1; }
    if [ -x "$dir/bin/python" ] && [ "$("$dir/bin/python" -c 'import sys; print(sys.version)' 2>/dev/null)" = "$want" ]; then
        return 0
    fi
    rm -rf -- "$dir"
    "$py" -m venv "$dir" || { echo "could not create a venv in $dir" >&2; return 1; }
}

# install_korvex VENV ROOT [PACKAGE...]: installs the given packages and then
# builds and installs korvex from ROOT into VENV. The build is isolated: pip
# fetches scikit-build-core itself. KORVEX_SANITIZE=ON in the environment
# selects the sanitizer build (built in its own directory under build/).
install_korvex() {
    local venv=$1 root=$2
    shift 2
    if [ $# -gt 0 ]; then
        "$venv/bin/python" -m pip install -q "$@" || return 1
    fi
    "$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$root"
}
