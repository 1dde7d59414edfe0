#!/usr/bin/env bash
# The thread tests under ThreadSanitizer: both extension modules built with
# -fsanitize=thread, the sanitizer runtime preloaded into the (uninstrumented)
# interpreter, and the tests that run the modules from several threads at
# once: tests/module/test_threads.py (tolvimer.demangle and the text API) and
# tests/tools/test_batch_threads.py (demangle_many, its helper threads and tables
# that grow past their first size). Any report fails the run.
#
#   .ci/tsan.sh [PYTEST ARGS...]
#
# Environment: PYTHON (interpreter to build the venv from, default python3),
# CXX (default g++; clang++ works too), TOLVIMER_TSAN_WORK (work directory,
# default build/tsan). Installs g++ when it is missing and the script runs as
# root. Takes about two minutes.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PYTHON=${PYTHON:-python3}
export CXX=${CXX:-g++}
WORK=${TOLVIMER_TSAN_WORK:-$ROOT/build/tsan}
VENV=$WORK/venv
LOG=$WORK/pytest.log
TESTS=(tests/module/test_threads.py tests/tools/test_batch_threads.py)

SANITIZE="-fsanitize=thread"
CXXFLAGS_SAN="$SANITIZE -fno-omit-frame-pointer -g"

if ! command -v "$CXX" >/dev/null; then
    if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
        echo "=== installing $CXX"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq g++ clang libclang-rt-14-dev >/dev/null
    else
        echo "tsan: $CXX is needed" >&2
        exit 1
    fi
fi
STAGE_NAME=tsan
# shellcheck source=sanitizer_common.sh
source "$ROOT/.ci/sanitizer_common.sh"
# The runtime that the compiler links: preloaded, since the interpreter is
# not instrumented.
if [[ "$CXX" == *clang* ]]; then
    LIBTSAN=$(sanitizer_runtime libclang_rt.tsan-x86_64.so)
else
    LIBTSAN=$(sanitizer_runtime libtsan.so)
fi

sanitizer_venv "$VENV" pytest hypothesis "scikit-build-core>=0.10"

echo "=== building both modules with $SANITIZE ($CXX)"
sanitizer_build "$VENV" "$WORK/build-module" "$SANITIZE" "$CXXFLAGS_SAN" \
    -C "cmake.define.CMAKE_CXX_COMPILER=$CXX" \
    -C "cmake.define.CMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF"
sanitizer_check_linked "$VENV" 'lib(clang_rt\.)?tsan' tolvimer tolvimer_tools._scan

export LD_PRELOAD=$LIBTSAN
# halt_on_error: the first report ends the process, and the exit code says
# so even where pytest would pass. The reports go to files of their own:
# pytest captures the standard error of the test that the report ends.
REPORTS=$WORK/reports
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 report_signal_unsafe=0 log_path=$REPORTS/tsan"
# Python objects from malloc, so that the sanitizer sees their memory handed
# from one owner to the next.
export PYTHONMALLOC=malloc
export TOLVIMER_SANITIZED=1

echo "=== ${TESTS[*]} under ThreadSanitizer"
sanitizer_pytest "$VENV" "$LOG" "${TESTS[@]}" "$@"
status=$PYTEST_STATUS
if compgen -G "$REPORTS/tsan*" >/dev/null \
    || grep -qE 'WARNING: ThreadSanitizer|ERROR: ThreadSanitizer|SUMMARY: ThreadSanitizer' "$LOG"; then
    cat "$REPORTS"/tsan* >&2 2>/dev/null || true
    echo "tsan: ThreadSanitizer report (pytest exit $status)" >&2
    exit 1
fi
[[ $status -eq 0 ]] || { echo "tsan: pytest exit $status" >&2; exit "$status"; }
echo "tsan: no ThreadSanitizer report"
