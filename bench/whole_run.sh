#!/usr/bin/env bash
# Whole runs of tintmill against what a sysop would do without it, timed in
# the same run, round after round in turn, each on a fresh copy of the
# inbound directory:
#   many: 200 bundles of 3 packets of 20 KB, against bench/sysop.sh
#         (bash, Info-ZIP unzip and zip -6, a perl substitution);
#   many, converted already: the run after, on the bundles the first run
#         converted, against that first run;
#   large: one bundle of one 256 MiB packet, against bench/archivers.sh
#         (Info-ZIP unzip, then zip -6), on 4 cores and on one (taskset).
# Prints the median of each and the ratio tintmill / baseline.
#   bench/whole_run.sh [ROUNDS [LARGE_MIB]]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
large_mib=${2:-256}
tintmill=$top/build/tintmill
maker=$top/build/bench/make_bench_inbound
for tool in "$tintmill" "$maker"; do
  [ -x "$tool" ] || { echo "build first: cmake --build build" >&2; exit 1; }
done
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tintmill-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Seconds, with nanoseconds, that one command takes.
elapsed() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  echo $(( end - start ))
}

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# A fresh copy of an inbound directory, on the disk before anything is
# timed: mail a mailer delivered is not still in the page cache waiting to
# be written, and the first fsync of a run would pay for writing it.
fresh_copy() {
  rm -rf "$scratch/in" "$scratch/wd" && cp -a "$1" "$scratch/in" &&
    mkdir "$scratch/wd" && sync
}

# One comparison: NAME ORIGINAL-INBOUND PIN, then the two commands run on
# "$scratch/in" (the copy) in "$scratch/wd".
compare() {
  local name=$1 orig=$2 pin=$3 ours=() theirs=()
  local run
  for ((run = 0; run < rounds; run++)); do
    fresh_copy "$orig"
    ours+=("$(cd "$scratch/wd" && elapsed $pin "$tintmill" "$scratch/in")")
    fresh_copy "$orig"
    theirs+=("$(elapsed $pin "${baseline[@]}" "$scratch/in")")
  done
  local a b
  a=$(printf '%s\n' "${ours[@]}" | median)
  b=$(printf '%s\n' "${theirs[@]}" | median)
  awk -v n="$name" -v a="$a" -v b="$b" 'BEGIN {
    printf "%-24s tintmill %8.3f s   baseline %8.3f s   ratio %.2f\n",
           n, a / 1e9, b / 1e9, a / b }'
}

peak_rss() {
  if [ -x /usr/bin/time ]; then
    fresh_copy "$1"
    (cd "$scratch/wd" &&
       /usr/bin/time -f '%M' "$tintmill" "$scratch/in" 2>&1 >/dev/null |
       tail -n 1 | awk '{ printf "%.1f MiB\n", $1 / 1024 }')
  else
    echo "(no /usr/bin/time)"
  fi
}

mkdir "$scratch/many"
"$maker" "$scratch/many" 200 3 20000
baseline=(bash "$top/bench/sysop.sh")
compare "many (200 bundles)" "$scratch/many" ""
echo "  peak resident memory of tintmill: $(peak_rss "$scratch/many")"

# The run after: every bundle converted already, as cron finds them until
# the tosser takes them; against the first run of the same round.
second_run() {
  local orig=$1 first=() second=() run
  for ((run = 0; run < rounds; run++)); do
    fresh_copy "$orig"
    first+=("$(cd "$scratch/wd" && elapsed "$tintmill" "$scratch/in")")
    sync
    second+=("$(cd "$scratch/wd" && elapsed "$tintmill" "$scratch/in")")
  done
  local a b
  a=$(printf '%s\n' "${second[@]}" | median)
  b=$(printf '%s\n' "${first[@]}" | median)
  awk -v a="$a" -v b="$b" 'BEGIN {
    printf "%-24s second %8.3f s   first run %8.3f s   ratio %.2f\n",
           "many, converted already", a / 1e9, b / 1e9, a / b }'
}
second_run "$scratch/many"

mkdir "$scratch/large"
"$maker" "$scratch/large" 1 1 $((large_mib * 1024 * 1024))
baseline=(bash "$top/bench/archivers.sh")
cores=$(nproc)
if [ "$cores" -ge 4 ]; then
  compare "large, 4 cores" "$scratch/large" "taskset -c 0-3"
fi
compare "large, 1 core" "$scratch/large" "taskset -c 0"
echo "  peak resident memory of tintmill: $(peak_rss "$scratch/large")"
