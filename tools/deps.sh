# Sourced by the README's commands: makes sure the build's tools and
# libraries are on the machine, installing them with apt-get as root.
needed=()
# man and groff render the manual page, dpkg-shlibdeps names the Debian
# package's dependencies, and crashmail is the tosser one test feeds.
for pair in g++:g++ cmake:cmake ninja:ninja-build pkg-config:pkg-config \
            zip:zip unzip:unzip man:man-db groff:groff-base \
            dpkg-shlibdeps:dpkg-dev crashmail:crashmail; do
  command -v "${pair%%:*}" >/dev/null 2>&1 || needed+=("${pair#*:}")
done
for pair in /usr/include/zip.h:libzip-dev \
            /usr/include/gtest/gtest.h:libgtest-dev \
            /usr/include/gmock/gmock.h:libgmock-dev; do
  [ -e "${pair%%:*}" ] || needed+=("${pair#*:}")
done
if [ ${#needed[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "Installing ${needed[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq </dev/null >&2 &&
      apt-get install -y -qq "${needed[@]}" </dev/null >&2 ||
      { echo "apt-get could not install ${needed[*]}" >&2; exit 1; }
  else
    echo "Missing packages: ${needed[*]}" \
         "(install them, e.g. with sudo apt-get install)" >&2
    exit 1
  fi
fi

# Configures and builds the project in build/.
tintmill_build() {
  local top
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build "$top/build" -j "$(nproc)"
}
