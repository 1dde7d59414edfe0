#!/usr/bin/env bash
# The hardening stage of continuous integration, about five minutes on two
# cores:
#   1. build both fuzz targets with clang and run each from the seeds
#      (FUZZ_SECONDS, default 60), failing on any crash, timeout or leak;
#   2. run the whole test suite against a build of the module instrumented
#      with AddressSanitizer and UBSan (.ci/sanitized_tests.sh);
#   3. a short memory and reference-count check of 100,000 calls
#      (bench/memory_check.py) on a plain build of the module.
# Exits non-zero on any finding.
#
# TOLVIMER_TEST_PYTHON may name an interpreter that already has tolvimer
# installed for step 3; otherwise the module is built into a temporary venv.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
MEMORY_CALLS=${MEMORY_CALLS:-100000}
TMP=$(mktemp -d "${TMPDIR:-/tmp}/tolvimer-hardening.XXXXXX")
trap 'rm -rf "$TMP"' EXIT

log() { printf '\n=== %s\n' "$*"; }

if ! command -v clang++ >/dev/null || ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
    if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
        log "installing clang and its sanitizer runtimes"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-dev >/dev/null
    else
        echo "hardening: clang++ with libFuzzer is needed" >&2
        exit 1
    fi
fi

log "fuzzing, ${FUZZ_SECONDS}s per target"
TOLVIMER_FUZZ_BUILD="$TMP/build-fuzz" TOLVIMER_FUZZ_WORK="$TMP/fuzz-work" \
    TOLVIMER_FUZZ_ARTIFACTS="$TMP/fuzz-artifacts" \
    "$ROOT/fuzz/run_campaign.sh" "$FUZZ_SECONDS" 1 || {
    echo "hardening: the fuzzers found something; the inputs:" >&2
    for f in "$TMP"/fuzz-artifacts/*; do
        [[ -f "$f" ]] && { echo "--- $f" >&2; head -c 600 "$f" | od -c | head -20 >&2; }
    done
    for f in "$TMP"/fuzz-work/logs/*.log; do echo "--- $f" >&2; tail -40 "$f" >&2; done
    exit 1
}

log "test suite under AddressSanitizer and UBSan"
TOLVIMER_SANITIZE_WORK="$TMP/sanitized" "$ROOT/.ci/sanitized_tests.sh"

log "memory check, $MEMORY_CALLS calls"
python=${TOLVIMER_TEST_PYTHON:-}
if [[ -z "$python" ]]; then
    python3 -m venv "$TMP/venv"
    PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore "$TMP/venv/bin/python" -m pip install --quiet "$ROOT"
    python=$TMP/venv/bin/python
fi
(cd "$ROOT" && "$python" -m bench.memory_check --calls "$MEMORY_CALLS" --warmup 20000)

log "hardening: no findings"
