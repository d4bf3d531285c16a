#!/usr/bin/env bash
# Renders the manual page as man and lintian do, and with every groff
# warning on, and with mandoc's checker where mandoc is installed; any
# warning fails. man exits 0 whatever troff says, so the test judges by
# what comes out on standard error, and it first makes sure that a page
# with a fault does get a warning through.
#
# Usage: man_page_test.sh PAGE
set -euo pipefail
page=$1
export LC_ALL=C.UTF-8 MANWIDTH=80

for tool in man groff; do
  command -v "$tool" >/dev/null ||
    { echo "$tool is missing (apt-get install man-db)" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Prints every warning about the page; its rendering goes to $scratch/out.
warnings_of() {
  man --warnings -l "$1" 2>&1 >"$scratch/out" || echo "man failed on $1"
  groff -man -ww -z "$1" 2>&1 || true
  if command -v mandoc >/dev/null; then
    mandoc -Tlint "$1" 2>&1 || true
  fi
}

printf '.TH BAD 1\n.SH NAME\nbad \\- a page with a fault\n.XY\n' \
  >"$scratch/bad.1"
if [ -z "$(warnings_of "$scratch/bad.1")" ]; then
  echo "FAIL: a page with an unknown macro gave no warning" >&2
  exit 1
fi

found=$(warnings_of "$page")
if [ -n "$found" ]; then
  echo "FAIL: warnings about $page:" >&2
  echo "$found" >&2
  exit 1
fi
for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT "EXIT STATUS" \
               DIAGNOSTICS \
               FILES EXAMPLES CAVEATS "SEE ALSO"; do
  grep -qx "$section" "$scratch/out" ||
    { echo "FAIL: no $section section" >&2; exit 1; }
done
echo "$page renders without a warning"
