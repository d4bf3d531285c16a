#!/usr/bin/env bash
# Builds everything and runs every test. Exit status 0 only when all pass.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
tintmill_build
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 600
