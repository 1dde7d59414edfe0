# Sourced by the sanitizer stages (.ci/sanitized_tests.sh, .ci/tsan.sh): the
# steps they share. The interpreter is never instrumented: the modules are
# built with the sanitizer into a venv of their own, the sanitizer's runtime
# is preloaded, and pytest's output is searched for reports.

export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore PIP_NO_INPUT=1

# sanitizer_runtime LIBRARY: the real path of the runtime library that $CXX
# links for a sanitizer (say libasan.so), or exit when it has none.
sanitizer_runtime() {
    local library path
    library=$1
    path=$("$CXX" -print-file-name="$library")
    [[ -f "$path" ]] || { echo "$STAGE_NAME: $CXX has no $library" >&2; exit 1; }
    readlink -f "$path"
}

# sanitizer_venv VENV PACKAGE...: a venv from $PYTHON with the packages.
sanitizer_venv() {
    local venv=$1
    shift
    mkdir -p "$(dirname "$venv")"
    [[ -x "$venv/bin/python" ]] || "$PYTHON" -m venv "$venv"
    "$venv/bin/python" -m pip install --quiet "$@"
}

# sanitizer_build VENV BUILD_DIR SANITIZE CXXFLAGS [PIP -C OPTION...]: both
# extension modules built with the sanitizer and installed into the venv.
sanitizer_build() {
    local venv=$1 build_dir=$2 sanitize=$3 cxxflags=$4
    shift 4
    "$venv/bin/python" -m pip install --quiet --force-reinstall --no-deps --no-build-isolation \
        -C build-dir="$build_dir" \
        -C cmake.build-type=RelWithDebInfo \
        -C "cmake.define.CMAKE_CXX_FLAGS=$cxxflags" \
        -C "cmake.define.CMAKE_MODULE_LINKER_FLAGS=$sanitize" \
        -C "cmake.define.CMAKE_SHARED_LINKER_FLAGS=$sanitize" \
        "$@" "$ROOT"
}

# sanitizer_check_linked VENV PATTERN MODULE...: every module's library is
# linked with a runtime whose name matches the extended regular expression.
sanitizer_check_linked() {
    local venv=$1 pattern=$2 module path
    shift 2
    for module in "$@"; do
        path=$("$venv/bin/python" -c "import importlib.util as u; print(u.find_spec('$module').origin)")
        # grep reads all of it: with -q it could stop early, and ldd, killed by
        # SIGPIPE, would fail the pipeline under pipefail.
        if ! ldd "$path" | grep -E "$pattern" >/dev/null; then
            echo "$STAGE_NAME: $path is not linked with the sanitizer runtime" >&2
            exit 1
        fi
    done
}

# sanitizer_pytest VENV LOG PYTEST_ARGUMENT...: pytest from the project's
# root, its output also kept in LOG; sets PYTEST_STATUS to its exit code.
sanitizer_pytest() {
    local venv=$1 log=$2
    shift 2
    PYTEST_STATUS=0
    (cd "$ROOT" && "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@") 2>&1 | tee "$log" \
        || PYTEST_STATUS=${PIPESTATUS[0]}
}
