#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The licences as distributions read them: every file git tracks names its licence in an SPDX line
# near its top (but the licence texts, the fuzz corpus, JSON, which has no comments, and Debian's
# own packaging files and the translation catalogues, whose headers name the package's licence);
# the base library and its CMake package are LGPL-2.1-or-later and nothing else is, the AppStream
# metadata CC0-1.0, the rest GPL-3.0-or-later; and debian/copyright is in the machine-readable
# format, with a licence paragraph for each licence its Files paragraphs name.
# usage: LicenceTest.sh SOURCE_DIR        (exit 77, skipped, outside a git checkout)
set -u
top="$1"
files="$(git -C "$top" ls-files 2>/dev/null)" || { echo "not a git checkout: nothing to check"; exit 77; }
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

for file in $files; do
  case "$file" in
    COPYING | COPYING.LESSER | Fuzz/corpus/* | debian/* | po/*.po | po/*.pot | *.json) continue ;;
  esac
  [ -f "$top/$file" ] || continue
  id="$(head -n 5 "$top/$file" | sed -n 's/.*SPDX-License-Identifier: *\([A-Za-z0-9.+-]*\).*/\1/p' | head -n 1)"
  case "$file" in
    Sources/CorvalinBase/* | cmake/package/*) expected=LGPL-2.1-or-later ;;
    data/*.metainfo.xml.in) expected=CC0-1.0 ;;
    *) expected=GPL-3.0-or-later ;;
  esac
  if [ -z "$id" ]; then
    fail "$file has no SPDX-License-Identifier line at its top (expected $expected)"
  elif [ "$id" != "$expected" ]; then
    fail "$file says $id, expected $expected"
  fi
done

copyright="$top/debian/copyright"
[ "$(head -n 1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  fail "debian/copyright is not in the machine-readable format (its first line)"
# Each licence a Files paragraph names has a paragraph of its own with the licence's text.
for name in $(awk '/^Files:/ { files = 1 } /^$/ { files = 0 } files && /^License:/ { print $2 }' "$copyright" | sort -u); do
  awk -v name="$name" '/^$/ { start = 1; next } start && $0 == "License: " name { found = 1 } { start = 0 }
                       END { exit !found }' "$copyright" ||
    fail "debian/copyright names the licence $name without a paragraph giving its text"
done
grep -q '^Files: Sources/CorvalinBase/\*$' "$copyright" || fail "debian/copyright does not say the base library's licence"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "licences: every tracked source names its own, as debian/copyright says"
