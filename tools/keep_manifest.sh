#!/usr/bin/env bash
# Runs a command that installs from the build directory BUILD (cpack, or
# cmake --install under a scratch prefix) and then puts
# BUILD/install_manifest.txt back as it was, or takes away the one the
# command wrote where there was none: every install from BUILD writes that
# list, and it is the one that removes the sysop's own `cmake --install`
# (a list of cpack's would name the package's files in /usr). Runs of this
# script on one build directory take turns; one that runs within another's
# command has its turn already.
#
# Usage: keep_manifest.sh BUILD COMMAND [ARGUMENT...]
set -euo pipefail
build=$1
shift
manifest=$build/install_manifest.txt
if [ "${TINTMILL_MANIFEST_TURN:-}" != "$build" ]; then
  exec 9<"$build"
  flock 9
  export TINTMILL_MANIFEST_TURN=$build
fi
saved=$(mktemp "$build/.install_manifest.XXXXXX")
if [ -e "$manifest" ]; then
  cp -p "$manifest" "$saved"
  put_back() { mv -f "$saved" "$manifest"; }
else
  put_back() { rm -f "$saved" "$manifest"; }
fi
trap put_back EXIT
"$@"
