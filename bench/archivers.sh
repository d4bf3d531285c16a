#!/usr/bin/env bash
# The baseline of the large-bundle benchmark: the archivers alone, Info-ZIP
# unzip then zip -6, on every bundle of INBOUND.
#   archivers.sh INBOUND
set -euo pipefail
inbound=$1
[[ $inbound == /* ]] || inbound=$PWD/$inbound
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
shopt -s nullglob nocaseglob
# The bundles only, as a sysop's script takes them: the inbound also holds
# the lock file of the run before, which is no archive.
for day in mo tu we th fr sa su; do
  for bundle in "$inbound"/*."$day"?; do
    rm -rf "$scratch/x"
    mkdir "$scratch/x"
    unzip -qq -o "$bundle" -d "$scratch/x"
    rm -f "$bundle"
    (cd "$scratch/x" && zip -qq -6 -X "$bundle" ./*)
  done
done
