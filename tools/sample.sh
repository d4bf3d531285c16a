#!/usr/bin/env bash
# Builds tintmill, runs it on a sample inbound directory in sample/, and
# shows one converted message.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
tintmill_build
rm -rf sample
mkdir -p sample/in
build/make_inbound sample/in
echo "Sample inbound: $(cd sample/in && ls | tr '\n' ' ')"
echo "Before:"
build/show_message sample/in/00FA0001.MO0
(cd sample && ../build/tintmill in)
echo "After:"
build/show_message sample/in/00FA0001.MO0
