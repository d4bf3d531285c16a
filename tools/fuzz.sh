#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang in build-fuzz/ and runs
# each for SECONDS seconds (60 unless given) on a copy of its seed corpus,
# so that the tree stays as it is. Up to FUZZ_JOBS targets run at once (by
# default as many as there are cores, at most four). Exit status 0 only
# when no target found a fault; the log of each target, with the input
# that failed, stays in build-fuzz/fuzz-runs/TARGET/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ $# -gt 1 ]; then
  echo "usage: tools/fuzz.sh [SECONDS]" >&2
  exit 2
fi
source tools/deps.sh
tintmill_fuzz_deps

top=$(pwd)
build=$top/build-fuzz
cores=$(nproc)
jobs=${FUZZ_JOBS:-$((cores < 4 ? cores : 4))}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$(command -v clang-14)" \
  -DCMAKE_CXX_COMPILER="$(command -v clang++-14)" \
  -DTINTMILL_FUZZ=ON >/dev/null
cmake --build "$build" -j "$((cores < 8 ? cores : 8))" --target fuzzers

export ASAN_SYMBOLIZER_PATH
ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-14)
# Each target's largest input: packets and list files longer than the
# filter's windows and the reader's blocks, lines as long as a script's.
targets=(colour_code:16384 packet:16384 list_file:16384 batch_line:4096
         pkunzip:8192)

# Runs one target in a directory of its own, where its corpus grows, its
# scratch files go ($TMPDIR), a failing input is written and its exit
# status is left.
run_target() {
  local name=$1 max_len=$2
  local run=$build/fuzz-runs/$name
  rm -rf "$run"
  mkdir -p "$run/corpus" "$run/tmp"
  cp "$top/tests/fuzz/corpus/$name/"* "$run/corpus/"
  local dict=()
  [ -e "$top/tests/fuzz/$name.dict" ] && dict=(-dict="$top/tests/fuzz/$name.dict")
  local status=0
  (cd "$run" && TMPDIR=$run/tmp "$build/tests/fuzz/${name}_fuzzer" \
     -max_total_time="$seconds" -max_len="$max_len" -timeout=30 \
     -print_final_stats=1 -artifact_prefix="$run/" "${dict[@]}" corpus \
     >"$run/log" 2>&1) || status=$?
  echo "$status" >"$run/status"
}

for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "${target%%:*}" "${target#*:}" &
done
wait

failed=0
for target in "${targets[@]}"; do
  name=${target%%:*}
  run=$build/fuzz-runs/$name
  status=$(cat "$run/status" 2>/dev/null || echo "none")
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log")
  if [ "$status" = 0 ]; then
    echo "fuzz $name: ${executions:-?} runs in $seconds s, no fault"
    rm -rf "$run/corpus" "$run/tmp"
  else
    failed=1
    echo "fuzz $name: FAULT (status $status), see $run/log" >&2
    grep -E "ERROR|SUMMARY|_fuzzer\.cc:[0-9]+: |Test unit written" \
      "$run/log" >&2 || true
  fi
done
exit "$failed"
