#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 (AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# each for a number of seconds (default 15), two at a time: the mesh readers (glb reads .gltf too),
# seeded from the small shared meshes and the seeds in tests/fuzz/seeds, and the Processing operations on small
# integer-grid meshes (tests/fuzz/fuzz_processing.cpp, when it is there). Exits non-zero when a target
# finds a crash, a leak or an unsound mesh; the input that did it is kept in build/fuzz/. Without
# clang 19 it says so and exits 0.
#   tools/fuzz.sh            short run, as the test command does it
#   tools/fuzz.sh 600        ten minutes per target
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET="${1:-15}"
PARALLEL="${OB_FUZZ_PARALLEL:-2}"

CXX="${OB_FUZZ_CXX:-$(command -v clang++-19 || true)}"
if [ -z "$CXX" ]; then
  echo "fuzz: clang++-19 not found; fuzzing skipped (apt-get install clang-19 to run it)"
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

# Whether binary exists and no file of its dependency list ($binary.d, written by -MMD) is newer.
up_to_date() {
  local binary="$1"
  [ -x "$binary" ] && [ -f "$binary.d" ] || return 1
  local dependency
  while read -r dependency; do
    [ -e "$dependency" ] && [ ! "$dependency" -nt "$binary" ] || return 1
  done < <(sed -e 's/^[^:]*://' -e 's/\\$//' "$binary.d" | tr ' ' '\n' | grep -v '^$')
  return 0
}

# build NAME SOURCE [DEFINE...]: rebuilt only when a file the target includes is newer than it.
build() {
  local binary="$OUT/fuzz_$1" source="$2"
  shift 2
  if ! up_to_date "$binary"; then
    "$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
      -fno-omit-frame-pointer "$@" -I. -isystem "$EIGEN_INCLUDE" -MMD -MF "$binary.d" "$source" -o "$binary"
  fi
}

# run NAME: SECONDS_PER_TARGET seconds on the corpus build/fuzz/corpus_NAME; prints one line.
run() {
  local name="$1" binary="$OUT/fuzz_$1" corpus="$OUT/corpus_$1" log="$OUT/fuzz_$1.log"
  local scratch
  scratch="$(mktemp -d)"
  if OB_FUZZ_SCRATCH="$scratch" "$binary" "$corpus" -max_total_time="$SECONDS_PER_TARGET" -max_len=65536 \
      -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$OUT/crash_${name}_" -print_final_stats=1 \
      >"$log" 2>&1; then
    local runs
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz $name: $runs runs in ${SECONDS_PER_TARGET}s, no fault"
  else
    { echo "fuzz $name: FAULT, see $log and $OUT/crash_${name}_*"; tail -40 "$log"; } >&2
    rm -rf "$scratch"
    return 1
  fi
  rm -rf "$scratch"
}

targets=()
for extension in obj off ply stl glb; do
  build "$extension" tests/fuzz/fuzz_reader.cpp -DOB_FUZZ_EXTENSION="\"$extension\""
  corpus="$OUT/corpus_$extension"
  mkdir -p "$corpus"
  # Seeds: the shared meshes of this format up to 64 KB, and ours.
  if [ -d "$SHARED" ]; then
    find "$SHARED" -maxdepth 1 -type f -iname "*.$extension" -size -64k -exec cp -n {} "$corpus/" \;
  fi
  find tests/fuzz/seeds -type f -iname "*.$extension" -exec cp -n {} "$corpus/" \;
  targets+=("$extension")
done
if [ -f tests/fuzz/fuzz_processing.cpp ]; then
  build processing tests/fuzz/fuzz_processing.cpp
  mkdir -p "$OUT/corpus_processing"
  # Inputs that once broke an operation are replayed on every run.
  find tests/fuzz/seeds/processing -type f -exec cp -n {} "$OUT/corpus_processing/" \; 2>/dev/null || true
  targets+=(processing)
fi

# Two targets at a time (each is one process on one core); every one runs to its end.
status=0
running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$PARALLEL" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run "$name" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
