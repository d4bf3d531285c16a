#!/usr/bin/env bash
# A real client: Debian's crashmail. crashwrite writes colourful messages
# into packets for three echo areas and the netmail, Info-ZIP zip packs them
# into day bundles, the tosser's hook of the README runs tintmill on the
# inbound directory and then crashmail, which tosses the bundles into
# *.MSG areas. Every message must arrive once, in its area, its colour
# codes turned into ANSI sequences.
#
# Usage: crashmail_test.sh TINTMILL
set -euo pipefail
tintmill=$1
top=$(cd "$(dirname "$0")/.." && pwd)

if ! command -v crashmail >/dev/null || ! command -v crashwrite >/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    echo "Installing crashmail" >&2
    export DEBIAN_FRONTEND=noninteractive
    { apt-get update -qq && apt-get install -y -qq crashmail; } </dev/null >&2
  else
    echo "crashmail is missing (install it with apt-get install crashmail)" >&2
    exit 77
  fi
fi
for tool in zip unzip; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir -p written packets inbound outbound work tmp text \
         msg/colours.a msg/colours.b msg/colours.c msg/netmail msg/bad

# The node is 2:280/2; mail comes from its uplink 2:280/1.
cat >crashmail.prefs <<EOF
SYSOP "Test Sysop"
LOGFILE "$scratch/crashmail.log"
LOGLEVEL 3
DUPEFILE "$scratch/crashmail.dupes" 200
DUPEMODE BAD
INBOUND "$scratch/inbound"
OUTBOUND "$scratch/outbound"
TEMPDIR "$scratch/tmp"
CREATEPKTDIR "$scratch/tmp"
PACKETDIR "$scratch/outbound"
STATSFILE "$scratch/crashmail.stats"
PACKER "ZIP" "/usr/bin/zip -j %a %f" "/usr/bin/unzip -j %a" "PK"
AKA 2:280/2
DOMAIN "FidoNet"
NODE 2:280/1 "ZIP" ""
NETMAIL "NETMAIL" 2:280/2 MSG "$scratch/msg/netmail"
AREA "BAD" 2:280/2 MSG "$scratch/msg/bad"
AREA "COLOURS.A" 2:280/2 MSG "$scratch/msg/colours.a"
EXPORT 2:280/1
AREA "COLOURS.B" 2:280/2 MSG "$scratch/msg/colours.b"
EXPORT 2:280/1
AREA "COLOURS.C" 2:280/2 MSG "$scratch/msg/colours.c"
EXPORT 2:280/1
EOF

# The sequence of each colour code, |00 to |15.
ansi=('\e[0;30m' '\e[0;34m' '\e[0;32m' '\e[0;36m' '\e[0;31m' '\e[0;35m'
      '\e[0;33m' '\e[0;37m' '\e[1;30m' '\e[1;34m' '\e[1;32m' '\e[1;36m'
      '\e[1;31m' '\e[1;35m' '\e[1;33m' '\e[1;37m')

# Message n goes to area ${areas[n]} in bundle ${bundles[n]}; NETMAIL is a
# netmail to the node's sysop. Three codes a message cover all sixteen.
areas=(COLOURS.A COLOURS.B COLOURS.A COLOURS.C NETMAIL COLOURS.B
       COLOURS.C COLOURS.A NETMAIL COLOURS.B COLOURS.C)
bundles=(00010002.MO0 00010002.MO0 00010002.MO0 00010002.TU0 00010002.TU0
         00010002.TU0 00010002.TU0 00010003.we1 00010003.we1 00010003.we1
         00010003.we1)
count=${#areas[@]}

code() { printf '%02d' $(( $1 % 16 )); }
# The text of a message with the codes $1 $2 $3 and the mark $4, and the
# text as tintmill must leave it.
text_of_message() {
  printf '|%sMessage %s|07\n' "$1" "$4"
  printf '|%scolour %s |%scolour %s|07, a bar | alone and |16 stay.\n' \
    "$2" "$2" "$3" "$3"
}
converted_text_of_message() {
  printf "${ansi[10#$1]}Message %s${ansi[7]}\n" "$4"
  printf "${ansi[10#$2]}colour %s ${ansi[10#$3]}colour %s${ansi[7]}" "$2" "$3"
  printf ', a bar | alone and |16 stay.\n'
}
for ((n = 0; n < count; n++)); do
  codes=("$(code $((3 * n)))" "$(code $((3 * n + 1)))" "$(code $((3 * n + 2)))")
  text_of_message "${codes[@]}" "$n of ${areas[n]}" >"text/$n.txt"
  converted_text_of_message "${codes[@]}" "$n of ${areas[n]}" \
    >"text/$n.expected"
  if [ "${areas[n]}" = NETMAIL ]; then
    where=(TONAME "Test Sysop")
  else
    where=(TONAME All AREA "${areas[n]}")
  fi
  # crashwrite names a packet and its MSGID by the clock and takes the next
  # number when the name is taken, so all are written into one directory.
  ls written >before
  crashwrite DIR "$scratch/written" FROMNAME "Uplink Sysop" \
    FROMADDR 2:280/1 TOADDR 2:280/2 SUBJECT "Colours $n" "${where[@]}" \
    TEXT "$scratch/text/$n.txt" >/dev/null
  packet=$(ls written | comm -13 before -)
  name=$(printf '%08X.PKT' "$n")
  cp "written/$packet" "packets/$name"
  (cd packets && zip -q "../inbound/${bundles[n]}" "$name")
done
sort -u <(printf '%s\n' "${bundles[@]}") >bundles.expected

# tintmill names the inbound directory by its absolute path, as cron would.
inbound_path=$scratch/inbound
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# First as cron runs it, to see what it leaves for the tosser.
(cd work && env -i PATH=/usr/bin:/bin "$tintmill" "$inbound_path") \
  >tintmill.log 2>&1 || fail "tintmill ended with status $?"
[ "$(grep -c 'done!$' tintmill.log)" -eq $((count + 2 * 3)) ] ||
  fail "tintmill did not do every packet and bundle"
ls -I tintmill.lck inbound | sort >bundles.found
cmp -s bundles.expected bundles.found || fail "inbound holds $(ls inbound)"
[ -z "$(ls -A work)" ] || fail "work files left: $(ls -A work)"

# Then the tosser's hook as the README has it (and tintmill(1) the same),
# with this test's paths in place of the system's, and the tintmill that
# its PATH finds in bin/. A hook whose tintmill fails must toss nothing;
# then its run of tintmill finds the bundles converted already.
hook_in_readme() {
  awk '/^    #!\/bin\/sh$/ {on = 1} on && !/^    / {exit} on {print substr($0, 5)}' \
    "$top/README.md"
}
hook_in_manual() {
  awk 'prev == ".EX" && $0 == "#!/bin/sh" {on = 1} on && $0 == ".EE" {exit}
       on {print} {prev = $0}' "$top/doc/tintmill.1" | sed 's/\\-/-/g'
}
[ -n "$(hook_in_readme)" ] || fail "the README shows no hook"
[ "$(hook_in_readme)" = "$(hook_in_manual)" ] ||
  fail "tintmill(1) shows another hook than the README"
hook_in_readme |
  sed -e "s|^PATH=/usr/local/bin:|PATH=$scratch/bin:|" \
      -e "s|/var/spool/ftn/tintmill|$scratch/work|g" \
      -e "s|/var/spool/ftn/inb|$inbound_path|g" \
      -e "s|/var/log/tintmill/tintmill.log|$scratch/tintmill.log|g" \
      -e "s|/var/spool/ftn/crashmail.prefs|$scratch/crashmail.prefs|g" >toss.sh
! grep -v '^#' toss.sh | grep -E '/(var|etc|usr/local)/' ||
  fail "the README's hook names a path this test does not replace"
chmod +x toss.sh
mkdir bin
printf '#!/bin/sh\nexit 3\n' >bin/failing
chmod +x bin/failing
ln -s failing bin/tintmill
status=0
env -i PATH=/usr/bin:/bin ./toss.sh >crashmail.out 2>&1 || status=$?
[ $status -eq 3 ] || fail "the hook whose tintmill failed ended with $status"
ls -I tintmill.lck inbound | sort | cmp -s bundles.expected - ||
  fail "the hook tossed though tintmill failed: inbound holds $(ls inbound)"
ln -sf "$tintmill" bin/tintmill
env -i PATH=/usr/bin:/bin ./toss.sh >crashmail.out 2>&1 ||
  fail "the hook ended with status $?"
[ -z "$(ls -A -I tintmill.lck inbound)" ] || fail "crashmail left $(ls -A inbound)"

# The text of a *.MSG file follows its 190-byte header; lines end in CR.
text_of() { tail -c +191 "$1" | tr -d '\0' | tr '\r' '\n'; }
for ((n = 0; n < count; n++)); do
  marker="Message $n of ${areas[n]}"
  found=()
  for m in msg/*/*.msg; do
    [ -e "$m" ] || continue
    if text_of "$m" | grep -qF "$marker"; then found+=("$m"); fi
  done
  area_dir="msg/$(echo "${areas[n]}" | tr 'A-Z' 'a-z')"
  if [ ${#found[@]} -ne 1 ]; then
    fail "message $n arrived ${#found[@]} times: ${found[*]:-}"
  elif [ "$(dirname "${found[0]}")" != "$area_dir" ]; then
    fail "message $n is in ${found[0]}, not in $area_dir"
  else
    got=$(text_of "${found[0]}")
    while IFS= read -r line; do
      grep -qxF -- "$line" <<<"$got" ||
        fail "message $n lacks the converted line: $(printf '%q' "$line")"
    done <"text/$n.expected"
  fi
done
for m in msg/*/*.msg; do
  [ -e "$m" ] || continue
  ! text_of "$m" | grep -qE '\|(0[0-9]|1[0-5])' || fail "$m keeps a colour code"
done
[ -z "$(ls -A msg/bad)" ] || fail "crashmail took mail for bad: $(ls msg/bad)"

if [ $failed -ne 0 ]; then
  echo "--- tintmill.log" >&2; cat tintmill.log >&2
  echo "--- crashmail" >&2; cat crashmail.out >&2
  exit 1
fi
echo "$count messages in $(wc -l <bundles.expected) bundles went through" \
     "tintmill and crashmail"
