#!/usr/bin/env bash
# Builds the libFuzzer targets of the four mesh readers with clang 19 (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a number of seconds (default 15), seeded from the
# small shared meshes and the seeds in tests/fuzz/seeds. Exits non-zero when a target finds a crash,
# a leak or an unsound mesh; the input that did it is kept in build/fuzz/. Without clang 19 it says
# so and exits 0.
#   tools/fuzz.sh            short run, as the test command does it
#   tools/fuzz.sh 600        ten minutes per reader
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_READER="${1:-15}"

CXX="${OB_FUZZ_CXX:-$(command -v clang++-19 || true)}"
if [ -z "$CXX" ]; then
  echo "fuzz: clang++-19 not found; reader fuzzing skipped (apt-get install clang-19 to run it)"
  exit 0
fi

EIGEN_INCLUDE=""
for candidate in .venv/lib/python3.12/site-packages/cmeel.prefix/include/eigen3 /usr/include/eigen3; do
  if [ -d "$candidate/Eigen" ]; then EIGEN_INCLUDE="$candidate"; break; fi
done
if [ -z "$EIGEN_INCLUDE" ]; then
  echo "fuzz: Eigen headers not found (run tools/test.sh once to set up .venv)" >&2
  exit 1
fi

OUT=build/fuzz
mkdir -p "$OUT"
SHARED=../shared/meshes
status=0
for extension in obj off ply stl; do
  binary="$OUT/fuzz_$extension"
  # Rebuilt whenever a reader or the target is newer than the binary.
  if [ ! -x "$binary" ] || [ -n "$(find Core Modules tests/fuzz/fuzz_reader.cpp -newer "$binary" -type f | head -1)" ]; then
    "$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
      -fno-omit-frame-pointer -DOB_FUZZ_EXTENSION="\"$extension\"" -I. -isystem "$EIGEN_INCLUDE" \
      tests/fuzz/fuzz_reader.cpp -o "$binary"
  fi
  corpus="$OUT/corpus_$extension"
  mkdir -p "$corpus"
  # Seeds: the shared meshes of this format up to 64 KB, and ours.
  if [ -d "$SHARED" ]; then
    find "$SHARED" -maxdepth 1 -type f -iname "*.$extension" -size -64k -exec cp -n {} "$corpus/" \;
  fi
  find tests/fuzz/seeds -type f -iname "*.$extension" -exec cp -n {} "$corpus/" \;
  log="$OUT/fuzz_$extension.log"
  scratch="$(mktemp -d)"
  if OB_FUZZ_SCRATCH="$scratch" "$binary" "$corpus" -max_total_time="$SECONDS_PER_READER" -max_len=65536 \
      -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$OUT/crash_${extension}_" -print_final_stats=1 \
      >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz $extension: $runs runs in ${SECONDS_PER_READER}s, no fault"
  else
    echo "fuzz $extension: FAULT, see $log and $OUT/crash_${extension}_*" >&2
    tail -40 "$log" >&2
    status=1
  fi
  rm -rf "$scratch"
done
exit $status
