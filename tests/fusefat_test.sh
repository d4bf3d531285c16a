#!/usr/bin/env bash
# An inbound on FAT through FUSE (fusefat), as a DOS box may share one:
# no rename flags, no hard links, no owners or modes (fchown and fchmod
# fail with ENOSYS) and no truncation (EPERM). Every bundle must come out
# as a run on this host's own file system makes it, with nothing of the
# run's left in the inbound or the working directory; later runs, on the
# lock file the first one left and on an empty one as an older version
# left it, convert newcomers the same way. Skipped (77) where FUSE cannot
# be mounted or fusefat and dosfstools cannot be installed.
#
# Usage: fusefat_test.sh TINTMILL MAKE_INBOUND
set -euo pipefail
tintmill=$1
make_inbound=$2
top=$(cd "$(dirname "$0")/.." && pwd)

skip() { echo "skipped: $*" >&2; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || skip "mounting FAT through FUSE needs root here"
[ -c /dev/fuse ] || skip "there is no /dev/fuse"
if ! command -v fusefat >/dev/null || ! command -v mkfs.fat >/dev/null; then
  (set +eu; source "$top/tools/deps.sh" && tintmill_install fusefat dosfstools) ||
    skip "fusefat and dosfstools cannot be installed"
fi
for tool in fusefat mkfs.fat fusermount mountpoint unzip; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done

scratch=$(mktemp -d)
fat=$scratch/fat
# The mount goes whatever happens; the scratch directory only after it.
cleanup() {
  if mountpoint -q "$fat"; then
    fusermount -u "$fat" || fusermount -uz "$fat" || return
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

truncate -s 32M "$scratch/fat.img"
mkfs.fat "$scratch/fat.img" >/dev/null
mkdir "$fat" "$scratch/work" "$scratch/native" "$scratch/native-work"
fusefat -o rw+ "$scratch/fat.img" "$fat" >/dev/null 2>&1 ||
  skip "fusefat cannot mount here"
mountpoint -q "$fat" || skip "fusefat cannot mount here"
inbound=$fat/inb
mkdir "$inbound"

# The sample bundles, made here (fusefat loses bytes that a writer
# overwrites in place, as the sample's zip writer does) and copied over.
mkdir "$scratch/sample"
"$make_inbound" "$scratch/sample" >/dev/null
mapfile -t bundles < <(ls "$scratch/sample")
[ ${#bundles[@]} -gt 0 ] || fail "no sample bundles"

# Runs tintmill from working directory $1 on inbound $2; its output in $3.
run() {
  (cd "$1" && env -i PATH=/usr/bin:/bin "$tintmill" "$2") >"$3" 2>&1 ||
    fail "tintmill on $2 ended with status $?: $(cat "$3")"
  ! grep -q 'failed' "$3" || fail "a step failed: $(cat "$3")"
  # The working directory's lock file and record stay for the next run.
  left=$(ls -A "$1" | grep -vx -e 'tintmill.lck' -e 'tintmill.rec' || true)
  [ -z "$left" ] || fail "work files left: $left"
}
# Delivers sample bundle $1 into both inbounds as $2.
deliver() {
  cp "$scratch/sample/$1" "$inbound/$2"
  cp "$scratch/sample/$1" "$scratch/native/$2"
}
# Both inbounds hold the same bundles, each with the same members, and
# nothing else but the lock file.
same_as_native() {
  local listed expected name
  listed=$(ls -A "$inbound" | sort)
  expected=$(ls -A "$scratch/native" | sort)
  [ "$listed" = "$expected" ] || fail "inbound holds $listed, not $expected"
  for name in $listed; do
    [ "$name" = tintmill.lck ] && continue
    unzip -tq "$inbound/$name" >/dev/null || fail "$name is no whole archive"
    # The members and their bytes: a packet converted takes the time of its
    # conversion, which two runs a second apart do not share.
    [ "$(unzip -Z1 "$inbound/$name")" = "$(unzip -Z1 "$scratch/native/$name")" ] &&
      cmp -s <(unzip -p "$inbound/$name") <(unzip -p "$scratch/native/$name") ||
      fail "$name is not converted as on this host's file system"
  done
}

for name in "${bundles[@]}"; do deliver "$name" "$name"; done
run "$scratch/native-work" "$scratch/native" "$scratch/native.out"
run "$scratch/work" "$inbound" "$scratch/fat.out"
[ -e "$inbound/tintmill.lck" ] || fail "the run left no lock file"
same_as_native
[ "$(grep -c '^Repacking .*done!$' "$scratch/fat.out")" -eq ${#bundles[@]} ] ||
  fail "not every bundle was repacked: $(cat "$scratch/fat.out")"

# A newcomer beside the converted bundles, on the lock file that run left;
# then another on an empty lock file, as an older version left it.
deliver "${bundles[0]}" 00FA0009.TH0
run "$scratch/native-work" "$scratch/native" "$scratch/native.out"
run "$scratch/work" "$inbound" "$scratch/fat.out"
same_as_native
rm "$inbound/tintmill.lck"
: >"$inbound/tintmill.lck"
deliver "${bundles[0]}" 00FA0009.SA0
run "$scratch/native-work" "$scratch/native" "$scratch/native.out"
run "$scratch/work" "$inbound" "$scratch/fat.out"
same_as_native
echo "fusefat: ${#bundles[@]} bundles and two newcomers converted on FAT"
