#!/usr/bin/env bash
# The core on other architectures: builds the core and the driver of its
# front door (tests/core/front_door.cpp) with Debian's cross compilers at
# -O2, runs each build over the real-symbol data and the fuzz seeds, and
# compares what it prints, byte for byte, with the native x86-64 build of
# the same driver.
#
#   target     compiler (flags)                              run under     block reads  bytes
#   native     g++ (x86-64, the reference)                   -             SSE2         little-endian
#   aarch64    aarch64-linux-gnu-g++                         qemu-aarch64  portable     little-endian
#   s390x      s390x-linux-gnu-g++                           qemu-s390x    portable     big-endian
#   i686       i686-linux-gnu-g++ (-march=i686 -mno-sse2)    qemu-i386     portable     little, 32-bit
#   i686-sse2  i686-linux-gnu-g++ (-march=pentium4 -msse2)   qemu-i386     SSE2         little, 32-bit
#   win64      x86_64-w64-mingw32-g++-posix (-static)        wine64        SSE2         little, LLP64
#
# "Block reads" is the path the core's block scans take (legacy element
# texts, v0 digit runs, the search for error markers): 16-byte SSE2 blocks
# where the compiler targets SSE2, the portable code otherwise.
#
# The inputs are every symbol of tests/data/real_v0_symbols.txt,
# tests/data/real_legacy_symbols.txt and bench/data/corpus.txt (the lines
# that tests/core/test_golden_outputs.py reads) and every file of fuzz/seeds as
# one record, all hex-encoded; the driver prints, for the alternate and the
# plain form, the outcome of tolvimer::demangle (status and scheme) and the
# text it wrote, in hex, markers included.
# The preprocessor's view of each target (SSE2, byte order, sizes) is printed
# and checked against the table above, so that a compiler whose defaults
# change cannot quietly move a target onto the other code path.
#
# Installs the compilers, qemu-user-static and wine64 with apt-get when they
# are missing and the script runs as root. CROSS_TARGETS may name a subset of
# the targets (separated by spaces). Exits non-zero on any build failure,
# warning, crash or difference.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TMP=$(mktemp -d "${TMPDIR:-/tmp}/tolvimer-cross.XXXXXX")
trap 'rm -rf "$TMP"' EXIT
read -r -a TARGETS <<<"${CROSS_TARGETS:-aarch64 s390x i686 i686-sse2 win64}"
# Targets built at once, one compiler process each.
JOBS=${CROSS_JOBS:-4}

log() { printf '\n=== %s\n' "$*"; }
die() { printf 'cross_arch: %s\n' "$*" >&2; exit 1; }

# Per target: compiler, extra flags, runner (a command prefix), and the
# expected "SSE2 byte-order pointer-size long-size" of its preprocessor.
declare -A CXX FLAGS RUNNER EXPECT PACKAGE
CXX[native]=g++ FLAGS[native]="" RUNNER[native]="" EXPECT[native]="sse2 little 8 8" PACKAGE[native]=g++
CXX[aarch64]=aarch64-linux-gnu-g++ FLAGS[aarch64]="" EXPECT[aarch64]="portable little 8 8"
RUNNER[aarch64]="qemu-aarch64-static -L /usr/aarch64-linux-gnu"
PACKAGE[aarch64]="g++-aarch64-linux-gnu qemu-user-static"
CXX[s390x]=s390x-linux-gnu-g++ FLAGS[s390x]="" EXPECT[s390x]="portable big 8 8"
RUNNER[s390x]="qemu-s390x-static -L /usr/s390x-linux-gnu"
PACKAGE[s390x]="g++-s390x-linux-gnu qemu-user-static"
CXX[i686]=i686-linux-gnu-g++ FLAGS[i686]="-march=i686 -mno-sse2" EXPECT[i686]="portable little 4 4"
RUNNER[i686]="qemu-i386-static -L /usr/i686-linux-gnu"
PACKAGE[i686]="g++-i686-linux-gnu qemu-user-static"
CXX[i686-sse2]=i686-linux-gnu-g++ FLAGS[i686-sse2]="-march=pentium4 -msse2" EXPECT[i686-sse2]="sse2 little 4 4"
RUNNER[i686-sse2]=${RUNNER[i686]} PACKAGE[i686-sse2]=${PACKAGE[i686]}
CXX[win64]=x86_64-w64-mingw32-g++-posix FLAGS[win64]="-static" EXPECT[win64]="sse2 little 8 4"
# Debian's wine64 package puts the loader there; /usr/bin/wine64 comes with
# the `wine` package.
RUNNER[win64]=$(command -v wine64 || echo /usr/lib/wine/wine64)
PACKAGE[win64]="g++-mingw-w64-x86-64-posix wine64"

for target in "${TARGETS[@]}"; do
    [[ -n "${CXX[$target]:-}" ]] || die "unknown target $target (known: aarch64 s390x i686 i686-sse2 win64)"
done

# --- tools ------------------------------------------------------------------
missing=()
for target in native "${TARGETS[@]}"; do
    runner=${RUNNER[$target]%% *}
    if ! command -v "${CXX[$target]}" >/dev/null || { [[ -n "$runner" ]] && ! command -v "$runner" >/dev/null; }; then
        read -r -a packages <<<"${PACKAGE[$target]}"
        missing+=("${packages[@]}")
    fi
done
if [[ ${#missing[@]} -gt 0 ]]; then
    mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
    if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
        log "installing ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
            --no-install-recommends "${missing[@]}" >"$TMP/apt.log" 2>&1 \
            || { tail -30 "$TMP/apt.log" >&2; die "apt-get install failed"; }
    else
        die "missing tools; install ${missing[*]}"
    fi
fi

# --- inputs -----------------------------------------------------------------
# One hex record per symbol or seed, and beside it a label (file:line, or
# the seed's name) for the report of a difference.
python3 - "$ROOT" "$TMP/input.hex" "$TMP/labels" <<'PY'
import sys
from pathlib import Path

root = Path(sys.argv[1])
with open(sys.argv[2], "w") as records, open(sys.argv[3], "w") as labels:
    def put(data, label):
        records.write("- " + data.hex() + "\n")
        labels.write(label + "\n")

    for name in ("tests/data/real_v0_symbols.txt", "tests/data/real_legacy_symbols.txt", "bench/data/corpus.txt"):
        for number, line in enumerate((root / name).read_bytes().splitlines(), 1):
            if line and not line.startswith(b"#"):
                put(line, f"{name}:{number}")
    seeds = sorted((root / "fuzz" / "seeds").iterdir())
    if not seeds:
        sys.exit("no fuzz seeds in fuzz/seeds")
    for seed in seeds:
        put(seed.read_bytes(), f"fuzz/seeds/{seed.name}")
PY
echo "inputs: $(wc -l <"$TMP/input.hex") records"

# --- builds -----------------------------------------------------------------
mapfile -t CORE_SOURCES < <(cd "$ROOT" && find demangle -name '*.cpp' | sort)
WARNINGS=(-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror)

# What the preprocessor of a target says: "sse2|portable little|big
# <pointer bytes> <long bytes>".
probe() {
    local target=$1 defines
    # shellcheck disable=SC2086
    defines=$("${CXX[$target]}" -std=c++17 -O2 ${FLAGS[$target]} -dM -E -x c++ /dev/null)
    local sse=portable order pointer long
    grep -q '^#define __SSE2__ 1' <<<"$defines" && sse=sse2
    order=$(grep -q '^#define __BYTE_ORDER__ __ORDER_BIG_ENDIAN__' <<<"$defines" && echo big || echo little)
    pointer=$(awk '$2 == "__SIZEOF_POINTER__" {print $3}' <<<"$defines")
    long=$(awk '$2 == "__SIZEOF_LONG__" {print $3}' <<<"$defines")
    echo "$sse $order $pointer $long"
}

driver_name() {
    [[ $1 == win64 ]] && echo front_door.exe || echo front_door
}

build() {
    local target=$1 dir="$TMP/$1" source object objects=()
    mkdir -p "$dir"
    for source in "${CORE_SOURCES[@]}"; do
        object="$dir/$(tr / _ <<<"${source%.cpp}").o"
        # shellcheck disable=SC2086
        "${CXX[$target]}" -std=c++17 -O2 ${FLAGS[$target]} "${WARNINGS[@]}" -fno-exceptions -fno-rtti \
            -I "$ROOT/demangle/include" -I "$ROOT/demangle" -c "$ROOT/$source" -o "$object" || return 1
        objects+=("$object")
    done
    # shellcheck disable=SC2086
    "${CXX[$target]}" -std=c++17 -O2 ${FLAGS[$target]} "${WARNINGS[@]}" -I "$ROOT/demangle/include" \
        "$ROOT/tests/core/front_door.cpp" "${objects[@]}" -o "$dir/$(driver_name "$target")"
}

log "building the core and tests/core/front_door.cpp at -O2"
printf '%-10s %-44s %-9s %-7s %s\n' target compiler blocks bytes "pointer/long bytes"
for target in native "${TARGETS[@]}"; do
    seen=$(probe "$target")
    read -r sse order pointer long <<<"$seen"
    printf '%-10s %-44s %-9s %-7s %s/%s\n' "$target" "${CXX[$target]} ${FLAGS[$target]}" "$sse" "$order" "$pointer" "$long"
    [[ "$seen" == "${EXPECT[$target]}" ]] || die "$target: expected '${EXPECT[$target]}', the compiler says '$seen'"
done
for target in native "${TARGETS[@]}"; do
    while [[ $(jobs -rp | wc -l) -ge $JOBS ]]; do wait -n || true; done
    { if build "$target"; then echo ok; else echo failed; fi >"$TMP/build-$target.status"; } \
        >"$TMP/build-$target.log" 2>&1 &
done
wait
failed=()
for target in native "${TARGETS[@]}"; do
    if [[ "$(cat "$TMP/build-$target.status")" != ok ]]; then
        failed+=("$target")
        echo "--- build of $target:" >&2
        head -40 "$TMP/build-$target.log" >&2
    fi
done
[[ ${#failed[@]} -eq 0 ]] || die "builds failed: ${failed[*]}"

# --- runs -------------------------------------------------------------------
if [[ " ${TARGETS[*]} " == *" win64 "* ]]; then
    export WINEPREFIX="$TMP/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    mkdir -p "$WINEPREFIX"
fi

# Runs the driver of a target over the inputs; false, with its error
# output shown, when it fails.
run() {
    local target=$1 status=0
    # shellcheck disable=SC2086
    ${RUNNER[$target]} "$TMP/$target/$(driver_name "$target")" <"$TMP/input.hex" >"$TMP/$target.out" 2>"$TMP/$target.err" || status=$?
    [[ $status -eq 0 ]] && return 0
    tail -20 "$TMP/$target.err" >&2
    echo "$target: the driver exited with status $status" >&2
    return 1
}

# The first records on which a target's output differs from the native one,
# decoded: the input and both forms, as x86-64 and as the target wrote them.
report() {
    python3 - "$1" "$TMP/labels" "$TMP/input.hex" "$TMP/native.out" "$TMP/$1.out" <<'PY'
import sys

target, *paths = sys.argv[1:]
labels, inputs, native, other = (open(p, encoding="ascii").read().splitlines() for p in paths)
if len(other) != len(native):
    print(f"{target}: {len(other)} output lines for {len(native)} records")


def shown(line):
    # Per form: <status>,<scheme>,<text, hex>,<held text kept 1|0>.
    forms = []
    for form in line.split(" "):
        try:
            status, scheme, text, _ = form.split(",")
            forms.append(f"{status} {scheme} {bytes.fromhex(text).decode('utf-8', 'backslashreplace')!r}")
        except ValueError:
            forms.append(f"malformed {form!r}")
    return " | ".join(forms)


differing = [i for i in range(len(native)) if i >= len(other) or other[i] != native[i]]
print(f"{target}: DIFFERS from x86-64 on {len(differing)} records; the first of them:")
for i in differing[:5]:
    print(f"  {labels[i]}: {bytes.fromhex(inputs[i][2:])!r}")
    print(f"    x86-64    {shown(native[i])}")
    print(f"    {target:<9} {shown(other[i]) if i < len(other) else '(no output)'}")
PY
}

log "running"
run native || die "the native driver failed"
records=$(wc -l <"$TMP/input.hex")
[[ $(wc -l <"$TMP/native.out") -eq $records ]] || die "native: not one output line per record"
echo "native outcomes of the $records records, alternate form:"
cut -d , -f 1 "$TMP/native.out" | sort | uniq -c

mismatched=()
for target in "${TARGETS[@]}"; do
    start=$SECONDS
    if ! run "$target"; then
        mismatched+=("$target")
        continue
    fi
    if cmp -s "$TMP/native.out" "$TMP/$target.out"; then
        echo "$target: byte-identical to x86-64 ($((SECONDS - start)) s under $(basename "${RUNNER[$target]%% *}"))"
        continue
    fi
    mismatched+=("$target")
    report "$target" >&2
done
[[ ${#mismatched[@]} -eq 0 ]] || die "failures or outputs that differ from x86-64 on: ${mismatched[*]}"
log "cross-architecture: ${TARGETS[*]} byte-identical to x86-64"
