#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The catalogues of the corvalin domain, checked as translators and distributions would:
#   - po/corvalin.pot is exactly the template the sources make (a text marked for translation and
#     missing from it, or one left in it that the sources dropped, fails);
#   - every source file with marked texts, and every translatable data file, is in po/POTFILES;
#   - every language of po/LINGUAS compiles with msgfmt --check, holds every text of the template,
#     and has none untranslated or fuzzy;
#   - the translated desktop entry and metainfo of the build are valid and carry every language.
# usage: CatalogueTest.sh SOURCE_DIR BUILD_DIR
set -u
top="$1"
build="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

sh "$top/po/make-template.sh" "$top" "$work/corvalin.pot" || fail "xgettext could not make the template"
if ! cmp -s "$work/corvalin.pot" "$top/po/corvalin.pot"; then
  fail "po/corvalin.pot is not the template the sources make; rebuild it with" \
       "'cmake --build build --target corvalin-pot', then translate what changed:"
  diff -u "$top/po/corvalin.pot" "$work/corvalin.pot" | head -60
fi

sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$top/po/POTFILES" | sort > "$work/listed"
(
  cd "$top" || exit 1
  # Marked texts in code, comment lines left out (the marking's own documentation shows them).
  grep -rnE '(^|[^A-Za-z0-9_])(_|N_|NP_|plural)\("' Sources --include='*.cpp' --include='*.h' |
    grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' | cut -d: -f1
  ls data/*.desktop.in data/*.metainfo.xml.in data/*.gschema.xml 2>/dev/null
) | sort -u > "$work/marked"
comm -23 "$work/marked" "$work/listed" > "$work/unlisted"
if [ -s "$work/unlisted" ]; then
  fail "files with texts for translation are missing from po/POTFILES:"
  cat "$work/unlisted"
fi
comm -13 "$work/marked" "$work/listed" > "$work/stale"
if [ -s "$work/stale" ]; then
  fail "po/POTFILES lists files with nothing to translate:"
  cat "$work/stale"
fi

languages="$(sed -e 's/#.*//' "$top/po/LINGUAS")"
[ -n "$(echo $languages)" ] || fail "po/LINGUAS names no language"
for lang in $languages; do
  po="$top/po/$lang.po"
  if [ ! -f "$po" ]; then
    fail "$lang: po/$lang.po is missing"
    continue
  fi
  msgfmt --check --output-file=/dev/null "$po" 2> "$work/msgfmt" || {
    fail "$lang: msgfmt --check"
    cat "$work/msgfmt"
  }
  msgcmp "$po" "$top/po/corvalin.pot" 2> "$work/msgcmp" || {
    fail "$lang: po/$lang.po does not hold every text of the template (run corvalin-update-po)"
    head -20 "$work/msgcmp"
  }
  untranslated="$(msgattrib --untranslated --no-obsolete "$po" | grep -c '^msgid ' || true)"
  fuzzy="$(msgattrib --only-fuzzy --no-obsolete "$po" | grep -c '^msgid ' || true)"
  # msgattrib prints the header entry with any other entry it selects.
  [ "$untranslated" -le 1 ] || fail "$lang: $((untranslated - 1)) untranslated messages"
  [ "$fuzzy" -le 1 ] || fail "$lang: $((fuzzy - 1)) fuzzy messages"
  grep -q '^"Plural-Forms: nplurals=' "$po" || fail "$lang: no Plural-Forms header"
done

desktop="$build/install-data/app.corvalin.Corvalin.desktop"
metainfo="$build/install-data/app.corvalin.Corvalin.metainfo.xml"
if [ -f "$desktop" ]; then
  desktop-file-validate "$desktop" || fail "the translated desktop entry is not valid"
  for lang in $languages; do
    grep -q "^Comment\[$lang\]=" "$desktop" || fail "$lang: the desktop entry has no Comment[$lang]"
    grep -q "^Keywords\[$lang\]=.*;$" "$desktop" || fail "$lang: the desktop entry has no Keywords[$lang] list"
  done
else
  fail "no translated desktop entry in the build ($desktop)"
fi
if [ -f "$metainfo" ]; then
  appstreamcli validate --no-net --pedantic "$metainfo" > "$work/validate" 2>&1 ||
    { grep -q '^E:' "$work/validate" && { fail "the translated metainfo is not valid"; cat "$work/validate"; }; }
  for lang in $languages; do
    grep -q "<summary xml:lang=\"$lang\">" "$metainfo" || fail "$lang: the metainfo has no summary in $lang"
  done
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "catalogues: $(echo $languages)"
