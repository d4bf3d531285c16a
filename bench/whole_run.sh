#!/usr/bin/env bash
# Whole runs of tintmill against what a sysop would do without it, timed in
# the same run, round after round in turn, each on a fresh copy of the
# inbound directory:
#   many: 200 bundles of 3 packets of 20 KB, against bench/sysop.sh
#         (bash, Info-ZIP unzip and zip -6, a perl substitution);
#         on 4 cores (taskset), against that script, xargs -P 4 of it, and
#         bench/durable_peer.py -j 4 (in memory, flushed, renamed in place);
#   converted: many's 200 bundles, the run after the first on the bundles
#         it converted, by the record it left, against that first run and
#         against the same run without the record (which unpacks them all);
#         the inbound, bytes, inodes and times, is checked to stay as it
#         is, and the rows of the two to be the same;
#   large: one bundle of one 256 MiB packet, against bench/archivers.sh
#         (Info-ZIP unzip, then zip -6), on 4 cores and on one (taskset);
#   beside: 10 such bundles beside 100,000 other files (a hub's inbound),
#         against the same 10 bundles alone, and against bench/sysop.sh;
#   scale: 10, 100, 1000 and 5000 such bundles, the cost of one bundle at
#         each against its cost at 10;
#   journaled: many's comparison on 4 cores again, on an ext4 with its
#         journal in a 2 GiB file mounted -o loop (as root; skipped when
#         the mount fails);
#   scalejournaled: scale's runs on such an ext4 (the bundles are made
#         off it, their copies and the working directory on it);
#   inrun: the conversion inside a whole run on two cores (taskset -c
#         0,1), under a COMSPEC stand-in (a shell script) whose unpack
#         copies one LARGE_MIB packet into temp.mpm and lists it, whose
#         repack only removes temp.mpm, and which hands the rest to
#         build/dos_command: the stretch from the end of the unpack to the
#         start of the repack, against cp of the same packet on the same
#         two cores (not in the default sections);
#   members: one bundle of 5,000, 20,000 and 70,000 packets of about
#         1000 bytes, the peak resident memory of each run (not in the
#         default sections).
#   archived: one bundle of 70,000 packets of 1000 bytes, against
#         bench/archivers.sh (unzip, then zip -6, of the same files), with
#         the stats of a run a member (strace -c, where it is installed).
# beside also times one plain read of the inbound with the others (ls -f),
# the most its files may add to the run; scale counts the stats a bundle.
# Each inbound holds the lock file that a run before left in it, marked
# clean, as cron finds an inbound between its runs.
# Prints the median of each and the ratio tintmill / baseline.
#   bench/whole_run.sh [ROUNDS [LARGE_MIB [SECTIONS]]]
# TINTMILL names another build of the program to time (build/tintmill).
# SECTIONS is any of "many converted large beside scale journaled
# scalejournaled archived members inrun" (all but members and inrun by
# default).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
large_mib=${2:-256}
sections=${3:-many converted large beside scale journaled scalejournaled archived}
members=70000
others=100000
tintmill=${TINTMILL:-$top/build/tintmill}
maker=$top/build/bench/make_bench_inbound
for tool in "$tintmill" "$maker"; do
  [ -x "$tool" ] || { echo "build first: cmake --build build" >&2; exit 1; }
done
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tintmill-bench.XXXXXX")
# Where the runs take place: the inbound's copy ("$work/in") and the
# working directory ("$work/wd"); the journaled sections move it.
work=$scratch
# The journaled file system, while it is mounted. A run stopped by a signal
# may leave a command still at work in it, so that only a lazy unmount
# gets it off at once, before its image goes with the rest.
mounted=""
cleanup() {
  if [ -n "$mounted" ] && ! umount "$mounted" 2>/dev/null &&
     ! umount -l "$mounted"; then
    echo "whole_run: cannot unmount $mounted; $scratch is left" >&2
    return
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

wanted() { [[ " $sections " == *" $1 "* ]]; }

# A new inbound DIR as a run before leaves it: its lock file, marked clean
# (taken from a run on an empty inbound).
make_inbound() {
  local dir=$1
  shift
  "$maker" "$dir" "$@"
  local empty
  empty=$(mktemp -d "$scratch/empty.XXXXXX")
  mkdir "$empty/in" "$empty/wd"
  (cd "$empty/wd" && "$tintmill" "$empty/in" >/dev/null 2>&1)
  cp -a "$empty/in/tintmill.lck" "$dir/"
  rm -rf "$empty"
}

# Seconds, with nanoseconds, that one command takes. A command that fails
# says so, since its time would mean nothing.
elapsed() {
  local start end status=0
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || status=$?
  end=$(date +%s%N)
  [ "$status" = 0 ] || echo "whole_run: $* failed (exit $status)" >&2
  echo $(( end - start ))
}

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# A fresh copy of an inbound directory, on the disk before anything is
# timed: mail a mailer delivered is not still in the page cache waiting to
# be written, and the first fsync of a run would pay for writing it. The
# files of a second directory, when given, join it as hard links: nothing
# touches them, and copying them would take longer than the runs.
fresh_copy() {
  rm -rf "$work/in" "$work/wd" && cp -a "$1" "$work/in" &&
    { [ -z "${2:-}" ] || cp -al "$2/." "$work/in/"; } &&
    mkdir "$work/wd" && sync
}

# One comparison: NAME ORIGINAL-INBOUND PIN, then the two commands run on
# "$work/in" (the copy) in "$work/wd".
compare() {
  local name=$1 orig=$2 pin=$3 ours=() theirs=()
  local run
  for ((run = 0; run < rounds; run++)); do
    fresh_copy "$orig"
    ours+=("$(cd "$work/wd" && elapsed $pin "$tintmill" "$work/in")")
    fresh_copy "$orig"
    theirs+=("$(elapsed $pin "${baseline[@]}" "$work/in")")
  done
  report "$name" "$(printf '%s\n' "${ours[@]}" | median)" \
    "$(printf '%s\n' "${theirs[@]}" | median)"
}

# NAME OURS-NS BASELINE-NS
report() {
  awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN {
    printf "%-24s tintmill %8.3f s   baseline %8.3f s   ratio %.2f\n",
           n, a / 1e9, b / 1e9, a / b }'
}

# The commands of compare_all, each run with the inbound as its last word.
cmd_tintmill=("$tintmill")
cmd_sysop=(bash "$top/bench/sysop.sh")
cmd_xargs=(bash "$top/bench/sysop_xargs.sh" -P 4)
cmd_peer=(python3 "$top/bench/durable_peer.py" -j 4)
# What each is called in the lines of compare_all.
label_sysop="sysop.sh"
label_xargs="xargs -P 4 sysop.sh"
label_peer="durable peer -j 4"

# Tintmill against several baselines: NAME ORIGINAL-INBOUND PIN BASELINE...
# (the suffixes of the cmd_ arrays). Each round runs every command once, in
# turn, on a fresh copy, the first of the round moving on by one each time
# so that no command always follows the same other; each runs in
# "$work/wd", which is its $TMPDIR too, so the baselines' scratch files are
# on the same file system as tintmill's.
compare_all() {
  local name=$1 orig=$2 pin=$3
  shift 3
  local commands=(tintmill "$@") times=() round i k
  local n=${#commands[@]}
  for ((round = 0; round < rounds; round++)); do
    for ((i = 0; i < n; i++)); do
      k=$(((round + i) % n))
      local -n command=cmd_${commands[k]}
      fresh_copy "$orig"
      times[k]+="$(cd "$work/wd" && export TMPDIR="$work/wd" &&
                   elapsed $pin "${command[@]}" "$work/in") "
      unset -n command
    done
  done
  local ours
  ours=$(printf '%s\n' ${times[0]} | median)
  awk -v n="$name" -v a="$ours" 'BEGIN {
    printf "%-24s tintmill %8.3f s\n", n, a / 1e9 }'
  for ((k = 1; k < n; k++)); do
    local -n label=label_${commands[k]}
    awk -v n="$label" -v a="$ours" \
        -v b="$(printf '%s\n' ${times[k]} | median)" 'BEGIN {
      printf "  %-22s baseline %8.3f s   ratio %.2f\n", n, b / 1e9, a / b }'
    unset -n label
  done
}

# Taskset's words for 4 cores, and the lines' name for them; all cores on a
# machine with fewer.
if [ "$(nproc)" -ge 4 ]; then
  four_cores="taskset -c 0-3" four_name="4 cores"
else
  four_cores="" four_name="all $(nproc) cores"
fi

# The 200 bundles of many, made once for the sections that use them.
many_inbound() {
  [ -d "$scratch/many" ] && return
  mkdir "$scratch/many"
  make_inbound "$scratch/many" 200 3 20000
}

# The median time of tintmill on a fresh copy of ORIGINAL [OTHERS].
median_run() {
  local times=() run
  for ((run = 0; run < rounds; run++)); do
    fresh_copy "$@"
    times+=("$(cd "$work/wd" && elapsed "$tintmill" "$work/in")")
  done
  printf '%s\n' "${times[@]}" | median
}

# The peak memory of a run on a fresh copy of ORIGINAL [OTHERS]; a run that
# did not convert every bundle says so, since its times would mean nothing.
peak_rss() {
  fresh_copy "$@"
  if [ -x /usr/bin/time ]; then
    (cd "$work/wd" &&
       /usr/bin/time -f '%M' "$tintmill" "$work/in" 2>&1 \
         >"$scratch/run.out" |
       tail -n 1 | awk '{ printf "%.1f MiB\n", $1 / 1024 }')
  else
    (cd "$work/wd" && "$tintmill" "$work/in" >"$scratch/run.out" 2>&1)
    echo "(no /usr/bin/time)"
  fi
  if grep -q "has failed\|Bad filename" "$scratch/run.out"; then
    echo "  THE RUN FAILED: $(grep -a "failed" "$scratch/run.out" | tail -n 1)"
  fi
}

# What stands in the inbound: each file's inode, size, times and bytes,
# but for the lock file, the run's own, whose record every run writes with
# its pid and start time.
inbound_state() {
  (cd "$work/in" &&
     find . ! -name tintmill.lck -printf '%i %s %T@ %C@ %p\n' | sort -k 5 &&
     find . -type f ! -name tintmill.lck -print0 | sort -z |
       xargs -0 sha1sum)
}

# As elapsed, with the command's output in FILE: FILE COMMAND...
elapsed_to() {
  local file=$1 start end status=0
  shift
  start=$(date +%s%N)
  "$@" >"$file" 2>/dev/null || status=$?
  end=$(date +%s%N)
  [ "$status" = 0 ] || echo "whole_run: $* failed (exit $status)" >&2
  echo $(( end - start ))
}

# The stat calls of one run on a fresh copy of ORIGINAL [OTHERS], of every
# kind (stat, lstat, fstat, newfstatat, statx), by strace -c -f; "-" when
# strace is not installed.
stat_calls() {
  if ! command -v strace >/dev/null; then
    echo "-"
    return
  fi
  fresh_copy "$@"
  (cd "$work/wd" &&
     strace -f -c -o "$scratch/strace.out" "$tintmill" "$work/in" \
       >/dev/null 2>&1) || true
  awk '$NF ~ /^(stat|lstat|fstat|newfstatat|statx|fstatat64)$/ { n += $4 }
       END { print n + 0 }' "$scratch/strace.out"
}

# The run after: every bundle converted already, as cron finds them until
# the tosser takes them, by the record the first run left; against the
# first run of the same round, and against the same run once more without
# the record, which unpacks every bundle. Neither may change the inbound,
# and both must show the same rows.
second_run() {
  local orig=$1 first=() second=() unpacking=() run
  for ((run = 0; run < rounds; run++)); do
    fresh_copy "$orig"
    first+=("$(cd "$work/wd" && elapsed "$tintmill" "$work/in")")
    sync
    inbound_state >"$scratch/state.first"
    second+=("$(cd "$work/wd" &&
                elapsed_to "$scratch/second.out" "$tintmill" "$work/in")")
    inbound_state >"$scratch/state.second"
    cmp -s "$scratch/state.first" "$scratch/state.second" ||
      echo "  THE SECOND RUN CHANGED THE INBOUND"
    rm -f "$work/wd/tintmill.rec"
    unpacking+=("$(cd "$work/wd" &&
                   elapsed_to "$scratch/unpacking.out" "$tintmill" "$work/in")")
    inbound_state >"$scratch/state.second"
    cmp -s "$scratch/state.first" "$scratch/state.second" ||
      echo "  THE RUN WITHOUT THE RECORD CHANGED THE INBOUND"
    cmp -s "$scratch/second.out" "$scratch/unpacking.out" ||
      echo "  THE ROWS OF THE RUN BY THE RECORD DIFFER FROM UNPACKING'S"
  done
  local a b c
  a=$(printf '%s\n' "${second[@]}" | median)
  b=$(printf '%s\n' "${first[@]}" | median)
  c=$(printf '%s\n' "${unpacking[@]}" | median)
  awk -v a="$a" -v b="$b" -v c="$c" 'BEGIN {
    printf "%-24s second %8.3f s   first run %8.3f s   ratio %.2f\n",
           "many, converted already", a / 1e9, b / 1e9, a / b
    printf "  %-22s unpacking %7.3f s   ratio %.2f\n",
           "without the record", c / 1e9, a / c }'
}

if wanted many; then
  many_inbound
  baseline=(bash "$top/bench/sysop.sh")
  compare "many (200 bundles)" "$scratch/many" ""
  echo "  peak resident memory of tintmill: $(peak_rss "$scratch/many")"
  compare_all "many, $four_name" "$scratch/many" "$four_cores" \
    sysop xargs peer
fi

if wanted converted; then
  many_inbound
  second_run "$scratch/many"
fi

if wanted large; then
  mkdir "$scratch/large"
  make_inbound "$scratch/large" 1 1 $((large_mib * 1024 * 1024))
  baseline=(bash "$top/bench/archivers.sh")
  cores=$(nproc)
  if [ "$cores" -ge 4 ]; then
    compare "large, 4 cores" "$scratch/large" "taskset -c 0-3"
  fi
  compare "large, 1 core" "$scratch/large" "taskset -c 0"
  echo "  peak resident memory of tintmill: $(peak_rss "$scratch/large")"
  rm -rf "$scratch/large"
fi

if wanted beside; then
  mkdir "$scratch/ten" "$scratch/others"
  make_inbound "$scratch/ten" 10 3 20000
  "$maker" "$scratch/others" 0 0 0 "$others"
  # Round after round in turn: alone, beside the others, the script.
  alone=() beside=() script=()
  for ((run = 0; run < rounds; run++)); do
    fresh_copy "$scratch/ten"
    alone+=("$(cd "$work/wd" && elapsed "$tintmill" "$work/in")")
    fresh_copy "$scratch/ten" "$scratch/others"
    beside+=("$(cd "$work/wd" && elapsed "$tintmill" "$work/in")")
    fresh_copy "$scratch/ten" "$scratch/others"
    script+=("$(elapsed bash "$top/bench/sysop.sh" "$work/in")")
  done
  # One plain read of the inbound with the others, on its copy: what the
  # run may add for them is at most 1.2 times this.
  fresh_copy "$scratch/ten" "$scratch/others"
  reads=()
  for ((run = 0; run < rounds; run++)); do
    reads+=("$(elapsed ls -f "$work/in")")
  done
  a=$(printf '%s\n' "${alone[@]}" | median)
  b=$(printf '%s\n' "${beside[@]}" | median)
  c=$(printf '%s\n' "${script[@]}" | median)
  r=$(printf '%s\n' "${reads[@]}" | median)
  awk -v a="$a" -v b="$b" -v c="$c" -v r="$r" -v n="$others" 'BEGIN {
    printf "beside (10 bundles, %d other files)\n", n
    printf "  alone %8.3f s   beside %8.3f s   ratio %.2f" \
           "   the script beside %8.3f s   ratio %.2f\n",
           a / 1e9, b / 1e9, b / a, c / 1e9, b / c
    printf "  one read of it %8.3f s   (beside - alone) / read %.2f\n",
           r / 1e9, (b - a) / r }'
  echo "  peak resident memory of tintmill beside:" \
    "$(peak_rss "$scratch/ten" "$scratch/others")"
  rm -rf "$scratch/ten" "$scratch/others"
fi

# The cost of one bundle at 10, 100, 1000 and 5000 bundles, against its
# cost at 10; NAME, as the lines begin, and the runs in "$work".
scale_bundles() {
  local name=$1 first="" bundles t per stats
  for bundles in 10 100 1000 5000; do
    mkdir "$scratch/scale"
    make_inbound "$scratch/scale" "$bundles" 3 20000
    t=$(median_run "$scratch/scale")
    per=$((t / bundles))
    [ -n "$first" ] || first=$per
    stats=$(stat_calls "$scratch/scale")
    awk -v m="$name" -v n="$bundles" -v t="$t" -v p="$per" -v f="$first" \
        -v s="$stats" '
      BEGIN {
      printf "%-26s tintmill %8.3f s   %6.2f ms a bundle" \
             "   ratio to 10 bundles %.2f", sprintf("%s (%4d bundles)", m, n),
             t / 1e9, p / 1e6, p / f
      if (s != "-") printf "   %.1f stats a bundle", s / n
      printf "\n" }'
    rm -rf "$scratch/scale"
  done
}

# Mounts an ext4 with its journal, as mkfs.ext4 makes it, in a sparse 2 GiB
# file under the scratch directory, and has the runs take place there;
# false when it cannot (mount -o loop needs root).
mount_journaled() {
  local image=$scratch/journaled.img
  truncate -s 2G "$image" && mkfs.ext4 -q -F "$image" >/dev/null 2>&1 &&
    mkdir "$scratch/journaled" &&
    mount -o loop "$image" "$scratch/journaled" 2>/dev/null || return 1
  mounted=$scratch/journaled
  work=$mounted
}

unmount_journaled() {
  work=$scratch
  if [ -n "$mounted" ]; then
    umount "$mounted"
    mounted=""
  fi
  rm -rf "$scratch/journaled.img" "$scratch/journaled"
}

if wanted scale; then
  scale_bundles scale
fi

if wanted journaled; then
  if mount_journaled; then
    many_inbound
    compare_all "journaled, $four_name" "$scratch/many" "$four_cores" \
      sysop xargs peer
  else
    echo "journaled: skipped, cannot make and mount an ext4 in a file" \
      "(mount -o loop needs root)"
  fi
  unmount_journaled
fi

if wanted scalejournaled; then
  if mount_journaled; then
    scale_bundles "scale, journaled"
  else
    echo "scalejournaled: skipped, cannot make and mount an ext4 in a file" \
      "(mount -o loop needs root)"
  fi
  unmount_journaled
fi

if wanted members; then
  for packets in 5000 20000 70000; do
    mkdir "$scratch/members"
    make_inbound "$scratch/members" 1 "$packets" 1000
    printf "members (%5d packets)    peak resident memory of tintmill: %s\n" \
      "$packets" "$(peak_rss "$scratch/members")"
    rm -rf "$scratch/members"
  done
fi

if wanted inrun; then
  dos_command=$(dirname "$tintmill")/dos_command
  [ -x "$dos_command" ] || { echo "build first: cmake --build build" >&2; exit 1; }
  # The packet: the one of a bundle of one, taken out of it.
  mkdir "$scratch/inrun" "$scratch/packet"
  "$maker" "$scratch/packet" 1 1 $((large_mib * 1024 * 1024))
  unzip -p "$scratch/packet"/* >"$scratch/inrun.pkt"
  rm -rf "$scratch/packet"
  make_inbound "$scratch/inrun" 1 1 1000
  standin=$scratch/standin.sh
  # Bash, so that the times are taken by the script itself
  # ($EPOCHREALTIME, in microseconds), with no process started for them:
  # the repack's on the stand-in's first line, the unpack's on its last.
  cat >"$standin" <<EOF
#!/bin/bash
start=\${EPOCHREALTIME/[.,]/}
while IFS= read -r line; do
  case \$line in
    pkunzip*)
      mkdir temp.mpm && cp "$scratch/inrun.pkt" temp.mpm/0A0B0C0D.PKT &&
        printf '0A0B0C0D.PKT\r\n' >'filelist.\$\$\$' || exit 1
      echo \${EPOCHREALTIME/[.,]/} >"$scratch/unpacked"
      exit 0 ;;
    pkzip*)
      echo \$start >"$scratch/repacking"
      rm -rf temp.mpm
      exit 0 ;;
  esac
done <"\$2"
exec "$dos_command" "\$@"
EOF
  chmod 755 "$standin"
  stretch=() copies=()
  for ((run = 0; run < rounds; run++)); do
    fresh_copy "$scratch/inrun"
    rm -f "$scratch/unpacked" "$scratch/repacking"
    (cd "$work/wd" &&
       COMSPEC=$standin taskset -c 0,1 "$tintmill" "$work/in" \
         >/dev/null 2>&1) || true
    if [ -s "$scratch/unpacked" ] && [ -s "$scratch/repacking" ]; then
      stretch+=($(( ($(cat "$scratch/repacking") -
                     $(cat "$scratch/unpacked")) * 1000 )))
    else
      echo "whole_run: the stand-in's unpack or repack did not run" >&2
    fi
    fresh_copy "$scratch/inrun"
    copies+=("$(elapsed taskset -c 0,1 cp --reflink=never \
                  "$scratch/inrun.pkt" "$work/wd/copy.pkt")")
  done
  a=$(printf '%s\n' "${stretch[@]}" | median)
  b=$(printf '%s\n' "${copies[@]}" | median)
  awk -v a="$a" -v b="$b" -v m="$large_mib" 'BEGIN {
    printf "inrun (%d MiB, 2 cores)   conversion %8.3f s   cp %8.3f s" \
           "   ratio cp / conversion %.2f\n", m, a / 1e9, b / 1e9, b / a }'
  rm -rf "$scratch/inrun" "$scratch/inrun.pkt"
fi

if wanted archived; then
  mkdir "$scratch/members"
  make_inbound "$scratch/members" 1 "$members" 1000
  baseline=(bash "$top/bench/archivers.sh")
  compare "archived ($members in one)" "$scratch/members" ""
  stats=$(stat_calls "$scratch/members")
  [ "$stats" = "-" ] ||
    awk -v s="$stats" -v n="$members" 'BEGIN {
      printf "  %.2f stats a member (strace -c -f)\n", s / n }'
  echo "  peak resident memory of tintmill: $(peak_rss "$scratch/members")"
  rm -rf "$scratch/members"
fi
