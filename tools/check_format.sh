#!/usr/bin/env bash
# Checks the formatting and lint of the project's own sources:
#   - C++ (demangle/, src/, fuzz/, bench/, tests/core/) with clang-format and
#     .clang-format; generated files are listed in .clang-format-ignore;
#   - Python with `ruff format --check` and `ruff check` (settings in
#     pyproject.toml).
#
#   bash tools/check_format.sh          check, exit 1 on any difference
#   bash tools/check_format.sh --fix    rewrite the files in place instead
#
# The tools come from the `lint` dependency group of pyproject.toml, which pins
# their versions, installed into a virtual environment of their own:
# TOLVIMER_LINT_VENV (default .venv-lint at the root of the checkout), created
# with python3 (or TOLVIMER_LINT_PYTHON) when missing.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

mode=check
case "${1:-}" in
    "") ;;
    --fix) mode=fix ;;
    -h | --help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac

VENV=${TOLVIMER_LINT_VENV:-$ROOT/.venv-lint}
if [[ ! -x "$VENV/bin/python" ]]; then
    "${TOLVIMER_LINT_PYTHON:-python3}" -m venv "$VENV"
fi
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore PIP_NO_INPUT=1
# --group needs pip 25.1 or later.
"$VENV/bin/python" - <<'PY' || "$VENV/bin/python" -m pip install --quiet --upgrade "pip>=25.1"
import sys
from importlib.metadata import version
sys.exit(tuple(int(p) for p in version("pip").split(".")[:2]) < (25, 1))
PY
"$VENV/bin/python" -m pip install --quiet --group "$ROOT/pyproject.toml:lint"
CLANG_FORMAT=$VENV/bin/clang-format
RUFF=$VENV/bin/ruff
echo "$("$CLANG_FORMAT" --version), ruff $("$RUFF" --version | awk '{print $2}')"

# The C++ files under version control, or all of them outside a git checkout
# (an unpacked sdist). clang-format skips those named in .clang-format-ignore.
if git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t cxx_files < <(git -C "$ROOT" ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc')
else
    mapfile -t cxx_files < <(find demangle src fuzz bench tests -type f \
        \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) 2>/dev/null | sort)
fi

status=0
if [[ $mode == fix ]]; then
    "$CLANG_FORMAT" -i "${cxx_files[@]}"
    # Only ruff's safe fixes; what it cannot fix is listed and left.
    "$RUFF" check --fix --quiet . || status=1
    "$RUFF" format --quiet .
    echo "format: C++ and Python sources rewritten"
    [[ $status -eq 0 ]] || echo "format: ruff check found problems it cannot fix (above)" >&2
    exit $status
fi

echo "clang-format: ${#cxx_files[@]} C++ files"
"$CLANG_FORMAT" --dry-run --Werror "${cxx_files[@]}" || {
    status=1
    echo "format: C++ files differ from .clang-format; 'bash tools/check_format.sh --fix' rewrites them" >&2
}
echo "ruff format --check"
"$RUFF" format --check . || status=1
echo "ruff check"
"$RUFF" check . || status=1
if [[ $status -eq 0 ]]; then
    echo "format: clean"
fi
exit $status
