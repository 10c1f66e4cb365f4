#!/usr/bin/env bash
# Static checks of the C++ sources, after tools/test.sh has set up .venv:
#   1. clang-format: every tracked .h, .inl and .cpp file is formatted as .clang-format says (fails);
#   2. clang-tidy: the naming rules of .clang-tidy over every translation unit CMake knows, the
#      library headers included (fails);
#   3. duplicates: the places that repeat six or more lines, read over a copy of the tree in which
#      .inl files are named .h so that they count as code (listed, never fails).
# clang-format-19 and clang-tidy-19, when missing, are installed from Debian's packages with apt-get
# (through sudo when not run as root); without them those checks are skipped with a note.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
if ! command -v clang-format-19 >/dev/null 2>&1 || ! command -v clang-tidy-19 >/dev/null 2>&1; then
  { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq clang-format-19 clang-tidy-19 >/dev/null; } ||
    echo "lint: clang-format-19 and clang-tidy-19 could not be installed"
fi

status=0
mapfile -t SOURCES < <(git ls-files '*.h' '*.inl' '*.cpp')

if command -v clang-format-19 >/dev/null 2>&1; then
  if clang-format-19 --dry-run --Werror "${SOURCES[@]}" 2>build/lint-format.log; then
    echo "lint: formatting clean (${#SOURCES[@]} files)"
  else
    echo "lint: files not formatted (clang-format-19 -i FILE fixes them):" >&2
    grep -o '^[^:]*\.\(h\|inl\|cpp\)' build/lint-format.log | sort -u >&2
    status=1
  fi
else
  echo "lint: clang-format-19 missing, formatting not checked"
fi

if command -v clang-tidy-19 >/dev/null 2>&1; then
  cmake -S . -B build/lint -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DOB_BUILD_TESTS=ON -DOB_BUILD_PYTHON=ON \
    -DOB_BUILD_BENCH=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
  mapfile -t UNITS < <(.venv/bin/python -c \
    'import json; print("\n".join(sorted({c["file"] for c in json.load(open("build/lint/compile_commands.json"))})))')
  # Only the naming rules decide here; the other checks of .clang-tidy are for a developer's eye.
  printf '%s\n' "${UNITS[@]}" |
    xargs -P 2 -n 1 clang-tidy-19 -p build/lint --quiet --checks='-*,readability-identifier-naming' \
      --warnings-as-errors='readability-identifier-naming' >build/lint-tidy.log 2>&1 || true
  if grep -q 'error:' build/lint-tidy.log; then
    echo "lint: names that break the naming rules:" >&2
    grep 'error:' build/lint-tidy.log | sort -u >&2
    status=1
  else
    echo "lint: naming clean (${#UNITS[@]} translation units)"
  fi
else
  echo "lint: clang-tidy-19 missing, naming not checked"
fi

if command -v duplicates >/dev/null 2>&1; then
  copy="$(mktemp -d)"
  git ls-files -z | while IFS= read -r -d '' file; do
    target="$copy/${file%.inl}"
    [ "$target" != "$copy/$file" ] && target="$target.inl.h"
    mkdir -p "$(dirname "$target")"
    cp "$file" "$target"
  done
  echo "lint: repeated code (a place to look, not a failure):"
  duplicates --repo "$copy" --most 20 --seconds 120 || true
  rm -rf "$copy"
else
  echo "lint: duplicates missing, repeated code not listed"
fi

exit $status
