#!/usr/bin/env bash
# Builds tintmill and makes its Debian package, build/tintmill_*.deb, which
# `apt-get install ./build/tintmill_*.deb` installs with its dependencies.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
tintmill_build
cd build
rm -f tintmill_*.deb
cpack -G DEB >/dev/null
ls "$PWD"/tintmill_*.deb
