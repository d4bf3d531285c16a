#!/usr/bin/env bash
# Builds tintmill and runs it on a sample inbound directory.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
tintmill_build
echo "(the run sequence is not wired up yet)"
