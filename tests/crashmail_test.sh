#!/usr/bin/env bash
# A real client: Debian's crashmail. crashwrite writes colourful messages
# into packets for four echo areas and the netmail, from two links: the
# uplink 2:280/1, and 2:5020/12412, whose node numbers (0x307C to 0x0031)
# read as a colour code in every packet and message header, and whose
# packet password holds one, which crashmail checks. Names and subjects
# carry codes, some that fit their fields when converted and some that
# would not. Info-ZIP zip packs the packets into day bundles, the tosser's
# hook that the package ships as an example (dist/ftn-toss, which the
# README and tintmill(1) show) runs tintmill on the inbound directory and
# then crashmail, which tosses the bundles into *.MSG areas. Every message
# must arrive once, in its area, its colour codes turned into ANSI
# sequences, and each field of its header must be what crashmail reads
# from the untouched packet, or that converted where it still fits.
#
# Usage: crashmail_test.sh TINTMILL
set -euo pipefail
tintmill=$1
top=$(cd "$(dirname "$0")/.." && pwd)
# Lengths are counted in bytes.
export LC_ALL=C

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
mkdir -p written packets work text

# The node is 2:280/2, fed by its uplink 2:280/1, and 2:5020/49, linked to
# 2:5020/12412 by a packet password with a code in it.
far_password='|01pass'
# A tosser under directory $1: "toss" takes the bundles tintmill converted,
# "untouched" the packets as crashwrite wrote them, to see what crashmail
# reads from those.
make_tosser() {
  local root=$scratch/$1
  mkdir -p "$root"/{inbound,outbound,tmp} \
           "$root"/msg/{colours.a,colours.b,colours.c,colours.d,netmail,bad}
  cat >"$root/crashmail.prefs" <<EOF
SYSOP "Test Sysop"
LOGFILE "$root/crashmail.log"
LOGLEVEL 3
DUPEFILE "$root/crashmail.dupes" 200
DUPEMODE BAD
INBOUND "$root/inbound"
OUTBOUND "$root/outbound"
TEMPDIR "$root/tmp"
CREATEPKTDIR "$root/tmp"
PACKETDIR "$root/outbound"
STATSFILE "$root/crashmail.stats"
PACKER "ZIP" "/usr/bin/zip -j %a %f" "/usr/bin/unzip -j %a" "PK"
AKA 2:280/2
DOMAIN "FidoNet"
AKA 2:5020/49
DOMAIN "FidoNet"
NODE 2:280/1 "ZIP" ""
NODE 2:5020/12412 "ZIP" "$far_password"
NETMAIL "NETMAIL" 2:280/2 MSG "$root/msg/netmail"
AREA "BAD" 2:280/2 MSG "$root/msg/bad"
AREA "COLOURS.A" 2:280/2 MSG "$root/msg/colours.a"
EXPORT 2:280/1
AREA "COLOURS.B" 2:280/2 MSG "$root/msg/colours.b"
EXPORT 2:280/1
AREA "COLOURS.C" 2:280/2 MSG "$root/msg/colours.c"
EXPORT 2:280/1
AREA "COLOURS.D" 2:5020/49 MSG "$root/msg/colours.d"
EXPORT 2:5020/12412
EOF
}
make_tosser toss
make_tosser untouched

# The sequence of each colour code, |00 to |15.
ansi=('\e[0;30m' '\e[0;34m' '\e[0;32m' '\e[0;36m' '\e[0;31m' '\e[0;35m'
      '\e[0;33m' '\e[0;37m' '\e[1;30m' '\e[1;34m' '\e[1;32m' '\e[1;36m'
      '\e[1;31m' '\e[1;35m' '\e[1;33m' '\e[1;37m')
# The codes of a string converted (for strings without runs of bars).
convert_codes() {
  local s=$1 v
  for ((v = 0; v < 16; v++)); do
    s=${s//"|$(printf '%02d' "$v")"/$(printf "${ansi[v]}")}
  done
  printf '%s' "$s"
}
# A name of $2 bytes: the code $1, a word and dashes.
sized() {
  local s
  s="|$1Name$(printf -- '-%.0s' {1..80})"
  printf '%s' "${s:0:$2}"
}

# Message n goes to area ${areas[n]} in bundle ${bundles[n]}, from the link
# ${links[n]} (up: 2:280/1, far: 2:5020/12412); NETMAIL is a netmail to the
# node's sysop. Three codes a message cover all sixteen. Its From, To and
# Subject are converted (c) or, where the conversion with its NUL would
# pass 36 bytes for a name or 72 for a subject, kept (k).
areas=(COLOURS.A COLOURS.B COLOURS.A COLOURS.C NETMAIL COLOURS.B
       COLOURS.C COLOURS.A NETMAIL COLOURS.B COLOURS.C COLOURS.D NETMAIL
       COLOURS.D)
bundles=(00010002.MO0 00010002.MO0 00010002.MO0 00010002.TU0 00010002.TU0
         00010002.TU0 00010002.TU0 00010003.we1 00010003.we1 00010003.we1
         00010003.we1 00010004.TH0 00010004.TH0 00010004.TH0)
links=(up up up up up up up up up up up far far far)
froms=("|14Uplink |15Sysop" "Uplink Sysop" "|12Very |13Long |14Name |15Here"
       "$(sized 13 31)" "$(sized 13 32)" "Uplink Sysop" "Uplink Sysop"
       "|11Uplink Sysop" "Uplink Sysop" "Uplink Sysop" "Uplink Sysop"
       "|10Far |11Away" "|10Far |11Away" "$(sized 09 34)")
from_fates=(c c k c k c c c c c c c c k)
tos=(All "|11All" All All "Test Sysop" All All All "Test Sysop" All All
     "|15All" "Test Sysop" All)
to_fates=(c c c c c c c c c c c c c c)
subjects=("Colours 0" "|10Colours 1"
          "|09Colours 2 |10in |11a |12subject |13with |14codes |15that |07do |08not |09fit"
          "|14Colours 3, converted to 71 bytes$(printf -- '-%.0s' {1..32})"
          "|14Colours 4, converted to 72 bytes$(printf -- '-%.0s' {1..33})"
          "Colours 5" "Colours 6" "Colours 7" "|12Colours 8" "Colours 9"
          "Colours 10" "|13Colours 11 from afar" "|12Colours 12 from afar"
          "Colours 13")
subject_fates=(c c k c k c c c c c c c c c)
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
# Writes a packet of one message with crashwrite, whose arguments follow,
# and prints its name in written/.
write_packet() {
  # crashwrite names a packet and its MSGID by the clock and takes the next
  # number when the name is taken, so all are written into one directory.
  ls written >before
  crashwrite DIR "$scratch/written" "$@" >/dev/null
  ls written | comm -13 before -
}
for ((n = 0; n < count; n++)); do
  codes=("$(code $((3 * n)))" "$(code $((3 * n + 1)))" "$(code $((3 * n + 2)))")
  text_of_message "${codes[@]}" "$n of ${areas[n]}" >"text/$n.txt"
  converted_text_of_message "${codes[@]}" "$n of ${areas[n]}" \
    >"text/$n.expected"
  if [ "${links[n]}" = far ]; then
    ends=(FROMADDR 2:5020/12412 TOADDR 2:5020/49 PASSWORD "$far_password")
  else
    ends=(FROMADDR 2:280/1 TOADDR 2:280/2)
  fi
  where=(TONAME "${tos[n]}")
  [ "${areas[n]}" = NETMAIL ] || where+=(AREA "${areas[n]}")
  packet=$(write_packet FROMNAME "${froms[n]}" "${ends[@]}" \
    SUBJECT "${subjects[n]}" "${where[@]}" TEXT "$scratch/text/$n.txt")
  name=$(printf '%08X.PKT' "$n")
  cp "written/$packet" "packets/$name"
  cp "written/$packet" "untouched/inbound/$name"
  (cd packets && zip -q "../toss/inbound/${bundles[n]}" "$name")
done
sort -u <(printf '%s\n' "${bundles[@]}") >bundles.expected

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# What crashmail reads from the untouched packets. It checks the far link's
# password: a packet with another one goes bad.
refused=$(write_packet FROMNAME "Far Away" FROMADDR 2:5020/12412 \
  TOADDR 2:5020/49 PASSWORD '|02pass' SUBJECT Refused TONAME All \
  AREA COLOURS.D TEXT "$scratch/text/0.txt")
cp "written/$refused" untouched/inbound/000000FF.PKT
crashmail SETTINGS "$scratch/untouched/crashmail.prefs" TOSS \
  >untouched/crashmail.out 2>&1 || fail "crashmail ended with status $?"
[ "$(ls untouched/inbound)" = 000000FF.PKT.bad ] ||
  fail "of the untouched packets crashmail left $(ls untouched/inbound)"

# tintmill names the inbound directory by its absolute path, as cron would.
inbound_path=$scratch/toss/inbound

# First as cron runs it, to see what it leaves for the tosser.
(cd work && env -i PATH=/usr/bin:/bin "$tintmill" "$inbound_path") \
  >tintmill.log 2>&1 || fail "tintmill ended with status $?"
[ "$(grep -c 'done!$' tintmill.log)" -eq \
  $((count + 2 * $(wc -l <bundles.expected))) ] ||
  fail "tintmill did not do every packet and bundle"
ls -I tintmill.lck toss/inbound | sort >bundles.found
cmp -s bundles.expected bundles.found ||
  fail "inbound holds $(ls toss/inbound)"
[ -z "$(ls -A -I tintmill.lck -I tintmill.rec work)" ] ||
  fail "work files left: $(ls -A work)"

# Then the tosser's hook as it is shipped, the README's and tintmill(1)'s
# copies byte for byte,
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
hook=$top/dist/ftn-toss
cmp -s "$hook" <(hook_in_readme) ||
  fail "the README shows another hook than $hook"
cmp -s "$hook" <(hook_in_manual) ||
  fail "tintmill(1) shows another hook than $hook"
sed -e "s|^PATH=/usr/local/bin:|PATH=$scratch/bin:|" \
    -e "s|/var/spool/ftn/tintmill|$scratch/work|g" \
    -e "s|/var/spool/ftn/inb|$inbound_path|g" \
    -e "s|/var/log/tintmill/tintmill.log|$scratch/tintmill.log|g" \
    -e "s|/var/spool/ftn/crashmail.prefs|$scratch/toss/crashmail.prefs|g" \
  "$hook" >toss.sh
! grep -v '^#' toss.sh | grep -E '/(var|etc|usr/local)/' ||
  fail "the hook names a path this test does not replace"
chmod +x toss.sh
mkdir bin
printf '#!/bin/sh\nexit 3\n' >bin/failing
chmod +x bin/failing
ln -s failing bin/tintmill
status=0
env -i PATH=/usr/bin:/bin ./toss.sh >crashmail.out 2>&1 || status=$?
[ $status -eq 3 ] || fail "the hook whose tintmill failed ended with $status"
ls -I tintmill.lck toss/inbound | sort | cmp -s bundles.expected - ||
  fail "the hook tossed though tintmill failed: inbound holds $(ls toss/inbound)"
ln -sf "$tintmill" bin/tintmill
env -i PATH=/usr/bin:/bin ./toss.sh >crashmail.out 2>&1 ||
  fail "the hook ended with status $?"
[ -z "$(ls -A -I tintmill.lck toss/inbound)" ] ||
  fail "crashmail left $(ls -A toss/inbound)"

# The text of a *.MSG file follows its 190-byte header; lines end in CR.
text_of() { tail -c +191 "$1" | tr -d '\0' | tr '\r' '\n'; }
# A string of the header, from offset $2 in a field of $3 bytes, up to its
# NUL: what follows the NUL is whatever crashmail's memory held.
string_of() { tail -c +$(($2 + 1)) "$1" | head -c "$3" | tr '\0' '\n' | head -n 1; }
# The binary fields after the date: nodes, nets, zones, points, cost,
# attribute, replies.
binary_of() { tail -c +165 "$1" | head -c 26 | od -An -tx1; }
# The *.MSG files of tosser $1 whose text holds $2.
messages_of() {
  local m
  for m in "$scratch/$1"/msg/*/*.msg; do
    [ -e "$m" ] || continue
    if text_of "$m" | grep -qF "$2"; then echo "$m"; fi
  done
}
# From at 0, To at 36, Subject at 72, each with its room; the date at 144.
offsets=(0 36 72)
rooms=(36 36 72)
for ((n = 0; n < count; n++)); do
  marker="Message $n of ${areas[n]}"
  area_dir="$scratch/toss/msg/$(echo "${areas[n]}" | tr 'A-Z' 'a-z')"
  mapfile -t found < <(messages_of toss "$marker")
  mapfile -t read_untouched < <(messages_of untouched "$marker")
  if [ ${#found[@]} -ne 1 ]; then
    fail "message $n arrived ${#found[@]} times: ${found[*]:-}"
    continue
  elif [ "$(dirname "${found[0]}")" != "$area_dir" ]; then
    fail "message $n is in ${found[0]}, not in $area_dir"
  fi
  got=$(text_of "${found[0]}")
  while IFS= read -r line; do
    grep -qxF -- "$line" <<<"$got" ||
      fail "message $n lacks the converted line: $(printf '%q' "$line")"
  done <"text/$n.expected"
  if [ ${#read_untouched[@]} -ne 1 ]; then
    fail "message $n arrived ${#read_untouched[@]} times untouched"
    continue
  fi
  fates=("${from_fates[n]}" "${to_fates[n]}" "${subject_fates[n]}")
  for k in 0 1 2; do
    was=$(string_of "${read_untouched[0]}" "${offsets[k]}" "${rooms[k]}")
    is=$(string_of "${found[0]}" "${offsets[k]}" "${rooms[k]}")
    want=$was
    [ "${fates[k]}" = k ] || want=$(convert_codes "$was")
    [ "$is" = "$want" ] ||
      fail "message $n: the string at ${offsets[k]} is $(printf '%q' "$is")," \
           "not $(printf '%q' "$want")"
  done
  [ "$(string_of "${found[0]}" 144 20)" = \
    "$(string_of "${read_untouched[0]}" 144 20)" ] ||
    fail "message $n: its date changed"
  [ "$(binary_of "${found[0]}")" = "$(binary_of "${read_untouched[0]}")" ] ||
    fail "message $n: its nodes, nets or attribute changed:" \
         "$(binary_of "${found[0]}") for $(binary_of "${read_untouched[0]}")"
done
for m in toss/msg/*/*.msg; do
  [ -e "$m" ] || continue
  ! text_of "$m" | grep -qE '\|(0[0-9]|1[0-5])' || fail "$m keeps a colour code"
done
[ -z "$(ls -A toss/msg/bad)" ] ||
  fail "crashmail took mail for bad: $(ls toss/msg/bad)"

if [ $failed -ne 0 ]; then
  echo "--- tintmill.log" >&2; cat tintmill.log >&2
  echo "--- crashmail" >&2; cat crashmail.out >&2
  echo "--- crashmail, untouched packets" >&2; cat untouched/crashmail.out >&2
  exit 1
fi
echo "$count messages in $(wc -l <bundles.expected) bundles from two links" \
     "went through tintmill and crashmail"
