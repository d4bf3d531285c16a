#!/usr/bin/env bash
# Installs the build with `cmake --install` under a scratch prefix, as the
# README has it, and checks what lands there: the program stripped, the
# systemd units naming it, which systemd-analyze must verify without a word
# where it is installed, and whose system-call filter must allow every call
# a run makes where strace works; the unit that names a missing user; the
# tosser's hook as an example; and the logrotate snippet, which must rotate
# a log as the README says where logrotate is installed. The build's
# install_manifest.txt, the sysop's own install, stays as it was.
#
# Usage: install_test.sh BUILD_DIR MAKE_INBOUND
set -euo pipefail
build=$1
make_inbound=$2

for tool in cmake readelf; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

prefix=$scratch/usr
# No --strip: the plain command of the README must strip.
"$(dirname "$0")/../tools/keep_manifest.sh" "$build" \
  cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; echo "FAIL: cmake --install" >&2; exit 1; }
units=$prefix/lib/systemd/system
for file in bin/tintmill share/man/man1/tintmill.1.gz \
            lib/systemd/system/tintmill.service \
            lib/systemd/system/tintmill.timer \
            lib/systemd/system/tintmill-user.service \
            share/doc/tintmill/examples/ftn-toss etc/logrotate.d/tintmill; do
  [ -f "$prefix/$file" ] || fail "the install lacks $file"
done
[ -x "$prefix/share/doc/tintmill/examples/ftn-toss" ] ||
  fail "the example hook is not executable"
[ $failed -eq 0 ] || exit 1

sections=$(readelf -S --wide "$prefix/bin/tintmill")
! grep -qE '\.debug_|\.symtab' <<<"$sections" ||
  fail "the installed tintmill keeps its debug information or symbols"
echo "tintmill: $(stat -c %s "$build/tintmill") bytes built," \
     "$(stat -c %s "$prefix/bin/tintmill") installed"

grep -qxF "ExecStart=$prefix/bin/tintmill \${TINTMILL_INBOUND}" \
  "$units/tintmill.service" ||
  fail "the service starts $(grep '^ExecStart=' "$units/tintmill.service")"
! grep -nE '@[A-Z_]+@' "$units/tintmill.service" ||
  fail "the service keeps a placeholder"

# systemd-analyze exits 0 on a unit it finds faults in, so it is judged by
# what it says; it looks for the manual page of Documentation= with man.
verify() {
  MANPATH=$prefix/share/man systemd-analyze verify "$@" 2>&1 || true
}
if command -v systemd-analyze >/dev/null; then
  sed 's/^Type=oneshot$/Type=oneshot\nProtectSytem=yes/' \
    "$units/tintmill.service" >"$scratch/faulty.service"
  if [ -z "$(verify "$scratch/faulty.service")" ]; then
    fail "systemd-analyze found nothing in a unit with an unknown key"
  fi
  found=$(verify "$units/tintmill.service" "$units/tintmill.timer" \
                 "$units/tintmill-user.service")
  [ -z "$found" ] || fail "systemd-analyze verify: $found"
else
  echo "systemd-analyze is missing (apt-get install systemd):" \
       "the units are not verified" >&2
fi

# tintmill-user.service's command, as systemd hands it to sh: the lines
# joined, the quotes taken off, $$, %% and \\ made single. Against stand-ins
# for systemctl, which gives User= and Group= of tintmill.service, and for
# logger, which keeps the journal fields it is given, it names a user or
# group that is not there in one line of tintmill.service's journal, or on
# its output where there is no journal, and is silent otherwise.
check=$(sed -n '/^ExecStart=/,/[^\\]$/p' "$units/tintmill-user.service" |
        sed -e 's/\\$/ /' | tr -d '\n' |
        sed -e "s|^ExecStart=/bin/sh -c '||" -e "s|'\$||" \
            -e 's/\$\$/$/g' -e 's/%%/%/g' -e 's/\\\\/\\/g')
mkdir "$scratch/stubs"
cat >"$scratch/stubs/systemctl" <<'EOF'
#!/bin/sh
[ "$1 $2 $4" = "show -P tintmill.service" ] || exit 1
case $3 in User) echo "$STUB_USER" ;; Group) echo "$STUB_GROUP" ;; esac
EOF
cat >"$scratch/stubs/logger" <<'EOF'
#!/bin/sh
[ "$1" = --journald ] && [ -n "$STUB_JOURNAL" ] || exit 1
cat >"$STUB_JOURNAL"
EOF
chmod +x "$scratch/stubs/systemctl" "$scratch/stubs/logger"
nobody=tintmill-no-such-user-$$
root_group=$(id -gn root)
# user, group, journal (yes or no), what the journal or the output holds
while IFS='|' read -r user group journal want; do
  rm -f "$scratch/journal"
  said=$(STUB_USER=$user STUB_GROUP=$group PATH=$scratch/stubs:$PATH \
         STUB_JOURNAL=$([ "$journal" = no ] || echo "$scratch/journal") \
         sh -c "$check" 2>&1) || fail "the user check of $user:$group failed"
  if [ "$journal" = yes ] && [ -n "$want" ]; then
    [ -z "$said" ] &&
      grep -qxF OBJECT_SYSTEMD_UNIT=tintmill.service "$scratch/journal" \
        2>/dev/null &&
      grep -qx "MESSAGE=tintmill.service cannot start: $want; .*" \
        "$scratch/journal" ||
      fail "the user check of $user:$group wrote" \
           "$(cat "$scratch/journal" 2>/dev/null) $said"
  else
    [ ! -e "$scratch/journal" ] &&
      grep -qx "${want:+tintmill.service cannot start: $want; .*}" <<<"$said" ||
      fail "the user check of $user:$group said: $said"
  fi
done <<EOF
$nobody|$root_group|yes|its user $nobody is not on this host
root|$nobody|yes|its group $nobody is not on this host
$nobody|$root_group|no|its user $nobody is not on this host
root|$root_group|yes|
|$root_group|yes|
EOF

# A run under the service's SystemCallFilter= gets EPERM for any call
# outside it: the sets of its first line less those of a later ~ line.
allow=$(sed -n 's/^SystemCallFilter=\([^~]\)/\1/p' "$units/tintmill.service")
deny=$(sed -n 's/^SystemCallFilter=~//p' "$units/tintmill.service")
filter="$(echo $allow)${deny:+ less $(echo $deny)}"
mkdir "$scratch/inbound" "$scratch/work"
"$make_inbound" "$scratch/inbound"
if ! command -v systemd-analyze >/dev/null || ! command -v strace >/dev/null
then
  echo "strace or systemd-analyze is missing: the system calls of a run" \
       "are not checked against $filter" >&2
elif ! strace -f -qq -c -o "$scratch/calls" true 2>/dev/null; then
  echo "strace may not trace here: the system calls of a run are not" \
       "checked against $filter" >&2
else
  # The sets of the filter, opened up to their calls.
  calls_of() {
    systemd-analyze syscall-filter "$1" |
      awk -v set="$1" '$0 == set {on = 1; next} on && /^$/ {exit}
                       on && $1 !~ /^#/ {print $1}' |
      while read -r name; do
        case $name in @*) calls_of "$name" ;; *) echo "$name" ;; esac
      done
  }
  for set in $allow; do calls_of "$set"; done | sort -u >"$scratch/allowed"
  for set in $deny; do calls_of "$set"; done | sort -u >"$scratch/denied"
  comm -23 "$scratch/allowed" "$scratch/denied" >"$scratch/left"
  mv "$scratch/left" "$scratch/allowed"
  (cd "$scratch/work" &&
   strace -f -qq -c -o "$scratch/calls" "$prefix/bin/tintmill" \
     "$scratch/inbound") >"$scratch/run.log" 2>&1 ||
    fail "tintmill under strace ended with status $?"
  grep -q 'Repacking.*done!' "$scratch/run.log" ||
    fail "tintmill under strace converted nothing: $(cat "$scratch/run.log")"
  awk 'NF > 1 && $NF ~ /^[a-z0-9_]+$/ && $NF != "total" && $NF != "syscall" \
       {print $NF}' "$scratch/calls" | sort -u >"$scratch/used"
  [ -s "$scratch/used" ] || fail "strace counted no system call"
  outside=$(comm -23 "$scratch/used" "$scratch/allowed")
  [ -z "$outside" ] ||
    fail "a run makes calls that $filter refuses: $(echo $outside)"
fi

# The snippet on a log directory of this test: a rotation renames the log
# and makes none (the next run does), the one after compresses the last.
if command -v logrotate >/dev/null; then
  log=$scratch/log
  install -d -m 0750 "$log"
  sed "s|/var/log/tintmill/|$log/|" "$prefix/etc/logrotate.d/tintmill" \
    >"$scratch/logrotate.conf"
  grep -qF "$log/*.log {" "$scratch/logrotate.conf" ||
    fail "the snippet does not rotate /var/log/tintmill/*.log"
  rotate() {
    logrotate -f -s "$scratch/logrotate.state" "$scratch/logrotate.conf" \
      >>"$scratch/logrotate.log" 2>&1 || fail "logrotate ended with $?"
  }
  echo first >"$log/tintmill.log"
  rotate
  [ ! -e "$log/tintmill.log" ] && [ "$(cat "$log/tintmill.log.1")" = first ] ||
    fail "after a rotation the log directory holds $(ls "$log")"
  echo second >>"$log/tintmill.log"
  rotate
  [ "$(cat "$log/tintmill.log.1")" = second ] &&
    [ "$(gzip -dc "$log/tintmill.log.2.gz")" = first ] ||
    fail "after two rotations the log directory holds $(ls "$log")"
  ! grep -i error "$scratch/logrotate.log" ||
    fail "logrotate: $(cat "$scratch/logrotate.log")"
else
  echo "logrotate is missing (apt-get install logrotate):" \
       "the snippet is not tried" >&2
fi

[ $failed -eq 0 ] || exit 1
echo "cmake --install lays out a stripped tintmill, its units and its snippet"
