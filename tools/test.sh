#!/usr/bin/env bash
# Sets up everything the tests need (virtual environment, module, GoogleTest) and runs every test:
# the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer (built at -O1 -g), a short fuzz
# run of every fuzz target, then the Python tests against the installed module. The comparisons on the
# shared real meshes carry the label/marker `slow`; while iterating, `ctest -LE slow` and
# `pytest -m "not slow"` leave them out, but this command runs them all. Everything is compiled with
# warnings as errors. GoogleTest and clang 19 (for the fuzzers), when missing, are installed from
# Debian's packages with apt-get (through sudo when not run as root).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/python.sh

if [ ! -x .venv/bin/python ]; then "$PYTHON312" -m venv .venv; fi
# The module's build requirements are pinned in one place, pyproject.toml; the build below runs without
# isolation (so that it is incremental), so they go into .venv first.
mapfile -t BUILD_REQUIRES < <(.venv/bin/python -c \
  'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))')
.venv/bin/python -m pip install -q --disable-pip-version-check -r tests/requirements.txt "${BUILD_REQUIRES[@]}"
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation \
  -C build-dir=build/python -C cmake.define.OB_WARNINGS_AS_ERRORS=ON .

if [ ! -f /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake ] && \
   ! ls /usr/lib/*/cmake/GTest/GTestConfig.cmake >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq && $SUDO apt-get install -y -qq libgtest-dev cmake g++ >/dev/null
fi
# The reader fuzzers need clang 19 or newer (older clang cannot compile the ranges code).
if ! command -v clang++-19 >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq clang-19 >/dev/null; } ||
    echo "clang-19 could not be installed; the fuzz run below will be skipped"
fi

cmake -S . -B build/tests -DCMAKE_BUILD_TYPE=Debug -DOB_BUILD_TESTS=ON -DOB_SANITIZE=ON \
  -DOB_WARNINGS_AS_ERRORS=ON -DOB_BUILD_PYTHON=OFF -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build build/tests -j2
ctest --test-dir build/tests --output-on-failure -j2

# A short fuzz run of each target, two at a time (tools/fuzz.sh 600 for a long one).
tools/fuzz.sh 10

# Two worker processes: most tests spend their time in one library call on one core.
.venv/bin/python -m pytest -q -n 2 tests/python "$@"
