#!/usr/bin/env bash
# Runs the whole test suite against a build of the extension module (and of
# the tests' raw-renderer helper) instrumented with AddressSanitizer and
# UndefinedBehaviorSanitizer.
#
#   .ci/sanitized_tests.sh [PYTEST ARGS...]
#
# Environment: PYTHON (interpreter to build the venv from, default python3),
# CXX (default g++), TOLVIMER_SANITIZE_WORK (work directory, default
# build/sanitized). The interpreter itself is not instrumented, so the
# sanitizer runtime matching the compiler is preloaded; leak detection is off
# because the interpreter keeps its own allocations until exit. Any sanitizer
# report fails the run.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PYTHON=${PYTHON:-python3}
export CXX=${CXX:-g++}
WORK=${TOLVIMER_SANITIZE_WORK:-$ROOT/build/sanitized}
VENV=$WORK/venv
LOG=$WORK/pytest.log

SANITIZE="-fsanitize=address,undefined"
CXXFLAGS_SAN="$SANITIZE -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"

STAGE_NAME="sanitized tests"
# shellcheck source=sanitizer_common.sh
source "$ROOT/.ci/sanitizer_common.sh"
LIBASAN=$(sanitizer_runtime libasan.so)

sanitizer_venv "$VENV" pytest hypothesis numpy "scikit-build-core>=0.10"

echo "=== building the module with $SANITIZE ($CXX)"
sanitizer_build "$VENV" "$WORK/build-module" "$SANITIZE" "$CXXFLAGS_SAN"

echo "=== building the raw renderer helper with $SANITIZE"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$ROOT" -B "$WORK/build-raw" "${generator[@]}" -DTOLVIMER_PYTHON=OFF -DTOLVIMER_TESTS=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$CXX" \
    "-DCMAKE_CXX_FLAGS=$CXXFLAGS_SAN" "-DCMAKE_EXE_LINKER_FLAGS=$SANITIZE" >/dev/null
cmake --build "$WORK/build-raw" --target render_raw render_steps render_fenced header_example front_door --parallel "$(nproc 2>/dev/null || echo 2)" >/dev/null
export TOLVIMER_RENDER_RAW=$WORK/build-raw/tests/core/render_raw

sanitizer_check_linked "$VENV" libasan tolvimer tolvimer_tools._scan

export LD_PRELOAD=$LIBASAN
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Python objects from malloc, so that ASan sees them too.
export PYTHONMALLOC=malloc
# Sanitized frames are larger; tests that size thread stacks read this.
export TOLVIMER_SANITIZED=1

echo "=== pytest under the sanitizers"
sanitizer_pytest "$VENV" "$LOG" tests "$@"
status=$PYTEST_STATUS
if grep -qE 'ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer|SUMMARY: (Address|UndefinedBehavior)Sanitizer' "$LOG"; then
    echo "sanitized tests: sanitizer report, see $LOG" >&2
    exit 1
fi
[[ $status -eq 0 ]] || { echo "sanitized tests: pytest exit $status" >&2; exit "$status"; }
echo "sanitized tests: no sanitizer report"
