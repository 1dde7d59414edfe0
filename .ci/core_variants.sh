#!/usr/bin/env bash
# The core built two other ways, each tested like the default build:
#   fast_paths_off  every fast path off (-DTOLVIMER_FAST_PATHS=OFF), so that
#                   the general functions alone render everything;
#   portable        no SIMD (-DTOLVIMER_PORTABLE=ON), the code that runs
#                   where SSE2 is missing.
# For each, the module and the filter's native engine are built with the
# definition into a virtual environment of its own, and the whole test suite
# runs against them (the golden outputs, the real symbols, both schemes,
# recognition, the one-pass driver, the v0 grammar and budget tests, the
# filter; some 30 seconds). The helpers of tests/core are built with the same
# definition (TOLVIMER_CORE_DEFINES), and tests/core/test_fast_paths.py
# compares them with builds that also turn every fast path off, and SIMD.
#
#   bash .ci/core_variants.sh [PYTHON]     (default: python3)
#
# The two run side by side, about two minutes; exits non-zero on any failure.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PYTHON=${1:-python3}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tolvimer-core-variants.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore PIP_NO_INPUT=1
export PYTHONDONTWRITEBYTECODE=1

variant() {
    local name=$1 define=$2 venv="$WORK/venv-$1"
    printf '\n=== core variant %s (%s)\n' "$name" "$define"
    "$PYTHON" -m venv "$venv"
    "$venv/bin/python" -m pip install --quiet "$ROOT[test]" -C "cmake.define.${define%%=*}=${define#*=}"
    (cd "$ROOT" && TOLVIMER_CORE_DEFINES="-D$define" "$venv/bin/python" -m pytest -q -p no:cacheprovider tests)
}

# The two builds and their suites run side by side, each into a log of its
# own, shown when both are done.
status=0
variant fast_paths_off TOLVIMER_FAST_PATHS=OFF >"$WORK/fast_paths_off.log" 2>&1 &
off=$!
variant portable TOLVIMER_PORTABLE=ON >"$WORK/portable.log" 2>&1 &
portable=$!
wait "$off" || status=1
wait "$portable" || status=1
cat "$WORK/fast_paths_off.log" "$WORK/portable.log"
[[ $status -eq 0 ]] || { printf '\ncore variants: a build or its tests failed\n' >&2; exit 1; }
printf '\n=== core variants: all passed\n'
