#!/usr/bin/env bash
# Strict builds and wheel audits for continuous integration.
#
#   .ci/strict_builds.sh PYTHON [WHEEL]
#
# 1. Builds the shipped targets, the core library and the extension modules,
#    with GCC and with Clang, warnings as errors (TOLVIMER_WERROR), against
#    the headers of PYTHON (a CPython 3.9 or later with its headers, as pyenv
#    installs it).
# 2. Configures (without compiling) the MSVC branch of the CMake files with
#    clang-cl standing in for MSVC, and checks the flags and the modules it
#    sets up.
# 3. Given WHEEL, prints auditwheel's verdict (the manylinux tag the wheel
#    qualifies for) and abi3audit's (that the module uses only the stable ABI
#    of CPython 3.9); fails if either finds a fault.
#
# CMake, Ninja, auditwheel and abi3audit come from PyPI into a throwaway
# virtual environment. Clang comes from Debian's `clang` package when it is
# missing and the script runs as root. Exits non-zero on any failure.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[[ $# -ge 1 && $# -le 2 ]] || { echo "usage: $0 PYTHON [WHEEL]" >&2; exit 2; }
PYTHON=$1
WHEEL=${2:-}
TMP=$(mktemp -d "${TMPDIR:-/tmp}/tolvimer-strict.XXXXXX")
trap 'rm -rf "$TMP"' EXIT

log() { printf '\n=== %s\n' "$*"; }
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore PIP_NO_INPUT=1

if ! command -v clang++ >/dev/null; then
    if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
        log "installing clang"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang >/dev/null
    else
        echo "strict builds: clang++ is needed" >&2
        exit 1
    fi
fi

# The newest tools, whatever the interpreter under test: FindPython's
# Development.SABIModule needs CMake 3.26 or later.
"$PYTHON" -m venv "$TMP/tools"
"$TMP/tools/bin/python" -m pip install --quiet cmake ninja auditwheel abi3audit
export PATH="$TMP/tools/bin:$PATH"

for cxx in g++ clang++; do
    log "strict build with $("$cxx" --version | head -1)"
    cmake -S "$ROOT" -B "$TMP/build-$cxx" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_COMPILER="$cxx" \
        -DTOLVIMER_PYTHON=ON \
        -DTOLVIMER_WERROR=ON \
        -DPython_EXECUTABLE="$PYTHON" >"$TMP/configure-$cxx.log" \
        || { cat "$TMP/configure-$cxx.log" >&2; exit 1; }
    cmake --build "$TMP/build-$cxx" --target tolvimer_demangle tolvimer tolvimer_scan
    # The options must have reached the compiler: a build without -Werror
    # would pass whatever it printed.
    grep -q -- '-Werror' "$TMP/build-$cxx/build.ninja" \
        || { echo "strict builds: -Werror is missing from the $cxx build" >&2; exit 1; }
done

# The MSVC branch of the CMake files, configured only: clang in its cl.exe
# mode (clang-cl) stands in for MSVC, targeting Windows; nothing is compiled,
# since neither the MSVC library headers nor a Windows Python are here (an
# empty python3.lib stands in for the stable-ABI import library).
log "configuring the MSVC branch (clang-cl standing in for cl.exe, no compilation)"
mkdir -p "$TMP/msvc-bin"
ln -s "$(readlink -f "$(command -v clang++)")" "$TMP/msvc-bin/clang-cl"
: >"$TMP/msvc-bin/python3.lib"
cmake -S "$ROOT" -B "$TMP/build-msvc" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Windows \
    -DCMAKE_CXX_COMPILER="$TMP/msvc-bin/clang-cl" \
    -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY \
    -DTOLVIMER_PYTHON=ON \
    -DTOLVIMER_WERROR=ON \
    -DPython_EXECUTABLE="$PYTHON" \
    -DPython_INCLUDE_DIR="$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')" \
    -DPython_SABI_LIBRARY="$TMP/msvc-bin/python3.lib" >"$TMP/configure-msvc.log" \
    || { cat "$TMP/configure-msvc.log" >&2; exit 1; }
"$TMP/tools/bin/python" - "$TMP/build-msvc/build.ninja" <<'PY'
import re
import sys

ninja = open(sys.argv[1], encoding="utf-8").read()
problems = []
# The compile flags of the objects of the core and the two modules (the
# layout check object keeps the defaults).
flags = re.findall(
    r"^build (?:demangle/CMakeFiles/tolvimer_demangle|src/CMakeFiles/tolvimer"
    r"|src/CMakeFiles/tolvimer_scan|src/CMakeFiles/tolvimer_glue)\.dir/\S+\.obj: .*\n"
    r"(?:  .*\n)*?  FLAGS = (.*)$",
    ninja,
    re.M,
)
if len(flags) < 3:
    problems.append("the compile flags of the core and the modules were not found")
for line in set(flags):
    options = line.split()
    if "/W4" not in options or "/WX" not in options:
        problems.append("compile flags without /W4 /WX: " + line)
    gnu = [o for o in options if re.match(r"-(W|f)", o)]
    if gnu:
        problems.append("GCC-style options in an MSVC build: " + " ".join(gnu))
for path in ("src/tolvimer.pyd", "src/_scan.pyd"):
    module = re.search(r"^build " + re.escape(path) + r": .*$", ninja, re.M)
    if not module:
        problems.append("no module is built as " + path)
    elif "python3.lib" not in module.group(0):
        problems.append(path + " does not link the stable-ABI python3.lib")
if "-DPy_LIMITED_API=0x03090000" not in ninja:
    problems.append("Py_LIMITED_API is not 3.9")
for problem in problems:
    print("MSVC configuration:", problem, file=sys.stderr)
if problems:
    sys.exit(1)
print("MSVC configuration: " + " | ".join(sorted(set(flags))))
print(
    "MSVC configuration: the modules are src/tolvimer.pyd and src/_scan.pyd,"
    " linked with python3.lib, Py_LIMITED_API 3.9"
)
PY

if [[ -n "$WHEEL" ]]; then
    log "auditwheel show $(basename "$WHEEL")"
    auditwheel show "$WHEEL" | tee "$TMP/auditwheel.txt"
    # A wheel that qualifies for no manylinux tag is tied to this machine.
    grep -q 'consistent with the.*following platform tag: "manylinux_' <(tr '\n' ' ' <"$TMP/auditwheel.txt") \
        || { echo "strict builds: the wheel qualifies for no manylinux tag" >&2; exit 1; }

    log "abi3audit --strict $(basename "$WHEEL")"
    abi3audit --strict --summary "$WHEEL"
fi
log "strict builds: clean"
