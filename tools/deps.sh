# Sourced by the README's commands: makes sure the build's tools and
# libraries are on the machine, installing them with apt-get as root.

# Installs the packages named, or says which are missing and ends the
# calling script when it may not.
tintmill_install() {
  [ $# -gt 0 ] || return 0
  if [ "$(id -u)" = 0 ]; then
    echo "Installing $*" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq </dev/null >&2 &&
      apt-get install -y -qq "$@" </dev/null >&2 ||
      { echo "apt-get could not install $*" >&2; exit 1; }
  else
    echo "Missing packages: $*" \
         "(install them, e.g. with sudo apt-get install)" >&2
    exit 1
  fi
}

needed=()
# man and groff render the manual page, dpkg-shlibdeps names the Debian
# package's dependencies, and crashmail is the tosser one test feeds.
for pair in g++:g++ cmake:cmake ninja:ninja-build pkg-config:pkg-config \
            zip:zip unzip:unzip man:man-db groff:groff-base \
            dpkg-shlibdeps:dpkg-dev crashmail:crashmail; do
  command -v "${pair%%:*}" >/dev/null 2>&1 || needed+=("${pair#*:}")
done
# logrotate tries the package's snippet; it is in /usr/sbin, which a
# user's PATH may not hold.
for pair in /usr/include/zip.h:libzip-dev \
            /usr/include/gtest/gtest.h:libgtest-dev \
            /usr/include/gmock/gmock.h:libgmock-dev \
            /usr/sbin/logrotate:logrotate; do
  [ -e "${pair%%:*}" ] || needed+=("${pair#*:}")
done
tintmill_install "${needed[@]}"

# The fuzz targets want clang 14 with its libFuzzer, and llvm-symbolizer
# for the stacks of what they find; only tools/fuzz.sh asks for them.
tintmill_fuzz_deps() {
  local wanted=()
  local pair
  for pair in clang++-14:clang-14 llvm-symbolizer-14:llvm-14; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || wanted+=("${pair#*:}")
  done
  compgen -G "/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a" \
    >/dev/null || wanted+=(libclang-rt-14-dev)
  tintmill_install "${wanted[@]}"
}

# Configures and builds the project in build/.
tintmill_build() {
  local top
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build "$top/build" -j "$(nproc)"
}
