#!/usr/bin/env bash
# The sysop's script on several bundles at a time: xargs hands the bundles
# of the inbound (those bench/sysop.sh finds) to it one by one, 4 at a time
# unless told.
#   sysop_xargs.sh [-P JOBS] INBOUND
set -euo pipefail
jobs=4
if [ "${1:-}" = -P ]; then
  jobs=$2
  shift 2
fi
[ $# -eq 1 ] && [ -d "$1" ] || { echo "usage: $0 [-P JOBS] INBOUND" >&2; exit 2; }
shopt -s nullglob nocaseglob
bundles=()
for day in mo tu we th fr sa su; do
  bundles+=("$1"/*."$day"?)
done
[ ${#bundles[@]} -gt 0 ] || exit 0
printf '%s\0' "${bundles[@]}" |
  xargs -0 -n 1 -P "$jobs" bash "$(dirname "$0")/sysop.sh"
