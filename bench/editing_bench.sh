#!/usr/bin/env bash
# Builds and runs the editing benchmark (optimised, no sanitizers). Arguments pass to the benchmark:
# quads around and across the torus (default 500 200, i.e. 200,000 faces).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DOB_BUILD_BENCH=ON -DOB_BUILD_PYTHON=OFF \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build build-bench --target ob_bench_editing -j2 >/dev/null
build-bench/ob_bench_editing "$@"
