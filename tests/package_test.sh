#!/usr/bin/env bash
# Makes the Debian package from the build directory, checks that it holds
# the stripped program, its systemd units (not enabled) and its logrotate
# snippet (a conffile), the tosser's hook as an example, and that it
# recommends binkd, whose user ftn the service runs as; the build's
# install_manifest.txt, the sysop's own install, stays as it was. It
# unpacks the package into a scratch root and runs the packaged
# binary there by its absolute path, in cron's environment, on a sample
# inbound directory: every bundle must come out converted. Where lintian is
# installed, it must find no error.
#
# Usage: package_test.sh BUILD_DIR MAKE_INBOUND
set -euo pipefail
build=$1
make_inbound=$2

for tool in dpkg-deb cpack unzip; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing: no Debian package on this machine" >&2
    exit 77
  fi
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# Made beside, not in, the build directory's own package folder, through
# tools/keep_manifest.sh as tools/package.sh makes it, on a list no install
# wrote, within a run that keeps the build's own list: cpack must leave the
# list as it was.
keep=$(cd "$(dirname "$0")/../tools" && pwd)/keep_manifest.sh
kept=$scratch/install_manifest.txt
printf '%s\n' /nowhere/tintmill /nowhere/tintmill.1.gz >"$kept"
if ! "$keep" "$build" sh -c '
       cp "$3" "$2/install_manifest.txt" &&
       "$1" "$2" cpack -G DEB --config "$2/CPackConfig.cmake" -B "$4" &&
       { cmp -s "$3" "$2/install_manifest.txt" ||
         cat "$2/install_manifest.txt" >"$4/changed"; }' \
       sh "$keep" "$build" "$kept" "$scratch/package" \
       >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  echo "FAIL: cpack could not make the package" >&2
  exit 1
fi
[ ! -e "$scratch/package/changed" ] ||
  fail "cpack left the build's install_manifest.txt as" \
       "$(cat "$scratch/package/changed")"
debs=("$scratch"/package/tintmill_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] ||
  { echo "FAIL: cpack made ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}

tr ',' '\n' <<<"$(dpkg-deb -f "$deb" Recommends)" | awk '{print $1}' |
  grep -qxF binkd || fail "the package does not recommend binkd"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6 libzip4; do
  tr ',' '\n' <<<"$depends" | awk '{print $1}' | grep -qxF "$library" ||
    fail "Depends lacks $library: $depends"
done
dpkg-deb -c "$deb" | awk '{print $6}' | sort >"$scratch/contents"
for file in ./usr/bin/tintmill ./usr/share/man/man1/tintmill.1.gz \
            ./usr/share/doc/tintmill/copyright \
            ./usr/share/doc/tintmill/changelog.gz \
            ./usr/lib/systemd/system/tintmill.service \
            ./usr/lib/systemd/system/tintmill.timer \
            ./usr/lib/systemd/system/tintmill-user.service \
            ./usr/share/doc/tintmill/examples/ftn-toss \
            ./etc/logrotate.d/tintmill; do
  grep -qx "$file" "$scratch/contents" || fail "the package lacks $file"
done
! grep -q dos_command "$scratch/contents" ||
  fail "the package holds the stand-alone interpreter"
# The units are installed, not enabled: no links of systemd's, and no
# maintainer script that would make them.
! grep -q '^\./etc/systemd/' "$scratch/contents" ||
  fail "the package enables a unit: $(grep '^\./etc/systemd/' "$scratch/contents")"
dpkg-deb -e "$deb" "$scratch/control"
for script in preinst postinst prerm postrm; do
  [ ! -e "$scratch/control/$script" ] || fail "the package has a $script"
done
[ "$(cat "$scratch/control/conffiles" 2>/dev/null)" = /etc/logrotate.d/tintmill ] ||
  fail "the conffiles are not the logrotate snippet alone"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
grep -qxF 'ExecStart=/usr/bin/tintmill ${TINTMILL_INBOUND}' \
  "$root/usr/lib/systemd/system/tintmill.service" ||
  fail "the packaged service starts" \
       "$(grep '^ExecStart=' "$root/usr/lib/systemd/system/tintmill.service")"
if command -v readelf >/dev/null; then
  ! readelf -S --wide "$root/usr/bin/tintmill" | grep -qE '\.debug_|\.symtab' ||
    fail "the packaged tintmill is not stripped"
fi
mkdir -p "$scratch/inbound" "$scratch/work"
"$make_inbound" "$scratch/inbound"
bundles=$(cd "$scratch/inbound" && ls)

version=$(cd "$scratch/work" &&
          env -i PATH=/usr/bin:/bin "$root/usr/bin/tintmill" --version |
          tail -n 1)
[ "$version" = "TINTMILL v$(dpkg-deb -f "$deb" Version)" ] ||
  fail "--version says '$version' in package $(dpkg-deb -f "$deb" Version)"

# The inbound directory by its absolute path, as the README's cron line has it.
inbound_path=$scratch/inbound
status=0
(cd "$scratch/work" &&
 env -i PATH=/usr/bin:/bin "$root/usr/bin/tintmill" "$inbound_path") \
  >"$scratch/run.log" 2>&1 || status=$?
[ $status -eq 0 ] || fail "the packaged tintmill ended with status $status"
for bundle in $bundles; do
  grep -qxF "Repacking ${inbound_path^^}\\$bundle...done!" "$scratch/run.log" ||
    fail "$bundle was not repacked"
  unzip -p "$scratch/inbound/$bundle" >"$scratch/members"
  grep -qaF $'\e[' "$scratch/members" || fail "$bundle holds no ANSI sequence"
  ! grep -qaE '\|(0[0-9]|1[0-5])' "$scratch/members" ||
    fail "$bundle keeps a colour code"
done
# tintmill.lck, the run's lock, stays for the next run.
[ "$(cd "$scratch/inbound" && ls -I tintmill.lck)" = "$bundles" ] ||
  fail "the inbound directory holds $(ls "$scratch/inbound")"
# So does the working directory's, which no other user may open.
[ -z "$(ls -A -I tintmill.lck "$scratch/work")" ] ||
  fail "work files left: $(ls -A "$scratch/work")"
work_lock_mode=$(stat -c %a "$scratch/work/tintmill.lck")
[ "$work_lock_mode" = 600 ] ||
  fail "the working directory's lock is mode $work_lock_mode"

if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb" >"$scratch/lintian.log" 2>&1 ||
    fail "lintian: $(cat "$scratch/lintian.log")"
fi

if [ $failed -ne 0 ]; then
  echo "--- the run" >&2; cat "$scratch/run.log" >&2
  exit 1
fi
echo "$(basename "$deb") installs a tintmill that converts $(echo $bundles)"
