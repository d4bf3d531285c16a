#!/usr/bin/env bash
# Builds tintmill and makes its Debian package, build/tintmill_*.deb, which
# `apt-get install ./build/tintmill_*.deb` installs with its dependencies.
# cpack installs through the build's install script, which writes
# build/install_manifest.txt: the list of a `cmake --install` is kept.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
tintmill_build
cd build
rm -f tintmill_*.deb
../tools/keep_manifest.sh . cpack -G DEB >/dev/null
ls "$PWD"/tintmill_*.deb
