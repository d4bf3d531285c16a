#!/usr/bin/env bash
# The baseline of the large-bundle benchmark: the archivers alone, Info-ZIP
# unzip then zip -6, on every bundle of INBOUND.
#   archivers.sh INBOUND
set -euo pipefail
inbound=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for bundle in "$inbound"/*; do
  rm -rf "$scratch/x"
  mkdir "$scratch/x"
  unzip -qq -o "$bundle" -d "$scratch/x"
  rm -f "$bundle"
  (cd "$scratch/x" && zip -qq -6 -X "$bundle" ./*)
done
