#!/usr/bin/env bash
# The baseline of the whole-run benchmarks: what a sysop without tintmill
# would write, from Info-ZIP's unzip and zip and a perl substitution.
#   sysop.sh INBOUND        every bundle of the inbound, one after another
#   sysop.sh BUNDLE...      those bundles (as xargs hands them out)
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 INBOUND | BUNDLE..." >&2; exit 2; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
shopt -s nullglob nocaseglob

convert() {
  local bundle=$1 packets
  # zip runs in the unpacked directory, so the bundle's name must hold there.
  [[ $bundle == /* ]] || bundle=$PWD/$bundle
  rm -rf "$scratch/x"
  mkdir "$scratch/x"
  unzip -qq -o "$bundle" -d "$scratch/x"
  packets=("$scratch"/x/*.pkt)
  if [ ${#packets[@]} -gt 0 ]; then
    perl -pi -e 'BEGIN { @c = (30, 34, 32, 36, 31, 35, 33, 37) }
      s/\|(0[0-9]|1[0-5])/sprintf("\e[%d;%dm", $1 >= 8, $c[$1 % 8])/ge' \
      "${packets[@]}"
  fi
  rm -f "$bundle"
  (cd "$scratch/x" && zip -qq -6 -X "$bundle" ./*)
}

if [ $# -eq 1 ] && [ -d "$1" ]; then
  for day in mo tu we th fr sa su; do
    for bundle in "$1"/*."$day"?; do
      convert "$bundle"
    done
  done
else
  for bundle in "$@"; do
    convert "$bundle"
  done
fi
