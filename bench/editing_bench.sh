#!/usr/bin/env bash
# Builds and runs the editing benchmark (optimised, no sanitizers). Arguments pass to the benchmark:
# quads around and across the torus (default 500 200, i.e. 200,000 faces).
set -euo pipefail
cd "$(dirname "$0")/.."
EIGEN="$(.venv/bin/python -c "import sysconfig; print(sysconfig.get_paths()['purelib'])")/cmeel.prefix/include/eigen3"
mkdir -p build/bench
"${CXX:-g++}" -std=c++20 -O3 -DNDEBUG -I. -I"$EIGEN" bench/editing_bench.cpp -o build/bench/editing_bench
build/bench/editing_bench "$@"
