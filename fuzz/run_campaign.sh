#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each of them.
#
#   fuzz/run_campaign.sh SECONDS [JOBS] [MAX_LEN]
#
# SECONDS  how long each fuzzing process runs
# JOBS     fuzzing processes per target (default 1); the targets run at the
#          same time, so 3 x JOBS processes run at once
# MAX_LEN  longest input the fuzzers make, in bytes (default 4096)
#
# The build goes to build-fuzz/ (TOLVIMER_FUZZ_BUILD overrides it). Each target
# keeps the inputs it finds in fuzz/corpus-work/<target>/ (TOLVIMER_FUZZ_WORK
# overrides the directory) and starts from them, the seeds in fuzz/seeds/ and
# the dictionary fuzz/tolvimer.dict. Crashes, timeouts, leaks and running out
# of memory are written to fuzz/artifacts/ and make the script exit non-zero.
set -euo pipefail

usage() { echo "usage: $0 SECONDS [JOBS] [MAX_LEN]" >&2; exit 2; }
[[ $# -ge 1 && $# -le 3 ]] || usage
DURATION=$1
JOBS=${2:-1}
MAX_LEN=${3:-4096}
[[ "$DURATION" =~ ^[0-9]+$ && "$JOBS" =~ ^[1-9][0-9]*$ && "$MAX_LEN" =~ ^[1-9][0-9]*$ ]] || usage

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${TOLVIMER_FUZZ_BUILD:-$ROOT/build-fuzz}
WORK=${TOLVIMER_FUZZ_WORK:-$ROOT/fuzz/corpus-work}
ARTIFACTS=${TOLVIMER_FUZZ_ARTIFACTS:-$ROOT/fuzz/artifacts}
TARGETS=(fuzz_demangle fuzz_refusal)
CXX_COMPILER=${TOLVIMER_FUZZ_CXX:-clang++}

command -v "$CXX_COMPILER" >/dev/null || { echo "fuzz: $CXX_COMPILER not found" >&2; exit 1; }
command -v cmake >/dev/null || { echo "fuzz: cmake not found" >&2; exit 1; }

echo "=== building the fuzz targets in $BUILD"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$ROOT" -B "$BUILD" "${generator[@]}" -DCMAKE_CXX_COMPILER="$CXX_COMPILER" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVIMER_FUZZ=ON -DTOLVIMER_PYTHON=OFF \
    -DTOLVIMER_WERROR=ON >/dev/null
cmake --build "$BUILD" --target "${TARGETS[@]}" --parallel "$(nproc 2>/dev/null || echo 2)"

mkdir -p "$WORK/logs" "$ARTIFACTS"
rm -f "$WORK"/logs/*.log
STAMP=$WORK/logs/started
touch "$STAMP"
SEEDS=$ROOT/fuzz/seeds
if ! compgen -G "$SEEDS/*" >/dev/null; then
    SEEDS=$WORK/seeds
    python3 "$ROOT/tools/make_fuzz_seeds.py" --out "$SEEDS" --max-len "$MAX_LEN"
fi

# ASan's leak check runs at the exit of every fuzzing process; UBSan reports
# are fatal through -fno-sanitize-recover.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# fuzz_demangle renders an input six times (four renderings and the
# one-pass call in both forms), each within the output limit and the work
# budget: a few hundred milliseconds at most under the sanitizers, so 5 s is
# far beyond what any input should need even on a loaded machine.
# fuzz_refusal renders long outputs a few dozen times.
timeout_for() { [[ $1 == fuzz_refusal ]] && echo 10 || echo 5; }

echo "=== fuzzing ${TARGETS[*]} for ${DURATION}s, $JOBS process(es) each, inputs up to $MAX_LEN bytes"
pids=()
names=()
for target in "${TARGETS[@]}"; do
    corpus=$WORK/$target
    mkdir -p "$corpus"
    for ((job = 0; job < JOBS; job++)); do
        log=$WORK/logs/$target-$job.log
        "$BUILD/fuzz/$target" \
            -max_total_time="$DURATION" -timeout="$(timeout_for "$target")" -rss_limit_mb=1024 -malloc_limit_mb=512 \
            -max_len="$MAX_LEN" -dict="$ROOT/fuzz/tolvimer.dict" -use_value_profile=1 \
            -artifact_prefix="$ARTIFACTS/$target-" -print_final_stats=1 -reload=1 \
            -seed=$((RANDOM * 32768 + RANDOM + job)) \
            "$corpus" "$SEEDS" >"$log" 2>&1 &
        pids+=("$!")
        names+=("$target#$job")
    done
done

failed=()
for i in "${!pids[@]}"; do
    status=0
    wait "${pids[$i]}" || status=$?
    [[ $status -eq 0 ]] || failed+=("${names[$i]} (exit $status)")
done

executions=0
for log in "$WORK"/logs/*.log; do
    n=$(awk '/stat::number_of_executed_units/ {print $2}' "$log" | tail -1)
    executions=$((executions + ${n:-0}))
done
for target in "${TARGETS[@]}"; do
    echo "$target: $(find "$WORK/$target" -type f | wc -l) inputs in $WORK/$target"
done
echo "executions in this campaign: $executions"

findings=$(find "$ARTIFACTS" -type f \( -name '*crash-*' -o -name '*timeout-*' -o -name '*leak-*' \
    -o -name '*oom-*' -o -name '*slow-unit-*' \) -newer "$STAMP" 2>/dev/null || true)
if [[ ${#failed[@]} -gt 0 || -n "$findings" ]]; then
    echo "fuzz: findings in this campaign:" >&2
    for f in "${failed[@]}"; do echo "  $f, see $WORK/logs/" >&2; done
    [[ -n "$findings" ]] && printf '  %s\n' $findings >&2
    exit 1
fi
echo "fuzz: no findings"
