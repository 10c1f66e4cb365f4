#!/usr/bin/env bash
# Sets up everything the tests need (virtual environment, module, GoogleTest) and runs every test:
# the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer, then the Python tests against
# the installed module.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/python.sh

if [ ! -x .venv/bin/python ]; then "$PYTHON312" -m venv .venv; fi
.venv/bin/python -m pip install -q --disable-pip-version-check -r tests/requirements.txt
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation \
  -C build-dir=build/python .

if [ ! -f /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake ] && \
   ! ls /usr/lib/*/cmake/GTest/GTestConfig.cmake >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq && $SUDO apt-get install -y -qq libgtest-dev cmake g++ >/dev/null
fi

cmake -S . -B build/tests -DCMAKE_BUILD_TYPE=Debug -DOB_BUILD_TESTS=ON -DOB_SANITIZE=ON \
  -DOB_BUILD_PYTHON=OFF -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build build/tests -j2
ctest --test-dir build/tests --output-on-failure -j2

.venv/bin/python -m pytest -q tests/python "$@"
