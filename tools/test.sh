#!/usr/bin/env bash
# Builds everything and runs every test, then each fuzz target for a short
# while (TINTMILL_FUZZ_SECONDS, 20 unless set; 0 leaves them out). Exit
# status 0 only when all pass.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
tintmill_build
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 600)
fuzz_seconds=${TINTMILL_FUZZ_SECONDS:-20}
if [ "$fuzz_seconds" != 0 ]; then
  bash tools/fuzz.sh "$fuzz_seconds"
fi
