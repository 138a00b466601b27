#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# `corvalin menu` in the person's language, from the build tree's catalogues: German, Polish and
# Russian headers for 1, 2, 5, 12, 21 and 22 pictures (Polish and Russian have three plural
# forms: 2 and 22 take one, 5 and 12 another, and Russian's 21 takes the form of 1), the entries
# translated, and the C locale's output byte for byte the English one. JSON stays English.
# The expected texts are written here by hand from each language's grammar.
# usage: ToolLanguagesTest.sh CORVALIN_TOOL LOCALE_DIR
set -u
tool="$1"
locales="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

for name in de_DE pl_PL ru_RU; do
  if ! locale -a | grep -qix "$name.utf8"; then
    echo "FAIL: the locale $name.UTF-8 is not generated (scripts/setup.sh generates it)"
    exit 1
  fi
done

# count → folder of that many PNG pictures, and of that many folders
for count in 1 2 5 12 21 22; do
  mkdir -p "$work/png$count" "$work/dir$count"
  i=1
  while [ "$i" -le "$count" ]; do
    : > "$work/png$count/picture$i.png"
    mkdir -p "$work/dir$count/folder$i"
    i=$((i + 1))
  done
done

# menu LOCALE [LANGUAGE] -- PATH…: the tool's output in that locale, nothing inherited.
menu() {
  locale="$1"
  language="$2"
  shift 2
  env -i PATH="$PATH" HOME="$work" LC_ALL="$locale" LANGUAGE="$language" \
    CORVALIN_LOCALEDIR="$locales" "$tool" menu "$@"
}

# header LOCALE KIND COUNT EXPECTED: the menu's second line, less its indent and "(header…)" note.
header() {
  out="$(menu "$1" "" "$work/$2$3"/*)"
  got="$(printf '%s\n' "$out" | sed -n 2p | sed -e 's/^  //' -e 's/   (.*)$//')"
  [ "$got" = "$4" ] || fail "$1, $3 of $2: header “$got”, expected “$4”"
}

header de_DE.UTF-8 png 2 "2 PNG-Bilder"
header de_DE.UTF-8 png 5 "5 PNG-Bilder"
header de_DE.UTF-8 png 22 "22 PNG-Bilder"
header de_DE.UTF-8 dir 5 "5 Ordner"
header pl_PL.UTF-8 png 2 "2 obrazy PNG"
header pl_PL.UTF-8 png 5 "5 obrazów PNG"
header pl_PL.UTF-8 png 12 "12 obrazów PNG"
header pl_PL.UTF-8 png 21 "21 obrazów PNG"
header pl_PL.UTF-8 png 22 "22 obrazy PNG"
header pl_PL.UTF-8 dir 2 "2 katalogi"
header pl_PL.UTF-8 dir 5 "5 katalogów"
header pl_PL.UTF-8 dir 22 "22 katalogi"
header ru_RU.UTF-8 png 2 "2 изображения PNG"
header ru_RU.UTF-8 png 5 "5 изображений PNG"
header ru_RU.UTF-8 png 12 "12 изображений PNG"
header ru_RU.UTF-8 png 21 "21 изображение PNG"
header ru_RU.UTF-8 png 22 "22 изображения PNG"
header ru_RU.UTF-8 dir 2 "2 папки"
header ru_RU.UTF-8 dir 5 "5 папок"
header ru_RU.UTF-8 dir 21 "21 папка"
header C png 2 "2 PNG pictures"
header C png 22 "22 PNG pictures"
header C dir 5 "5 folders"

# whole LOCALE LANGUAGE COUNT EXPECTED-FILE: the whole menu for COUNT pictures.
whole() {
  menu "$1" "$2" "$work/png$3"/* > "$work/got" 2>&1
  if ! cmp -s "$work/got" "$4"; then
    fail "$1 (LANGUAGE=$2), $3 pictures: the menu differs"
    diff -u "$4" "$work/got"
  fi
}

cat > "$work/de1" <<'TEXT'
Mit Corvalin umwandeln
  picture1.png   (Überschrift, deaktiviert)
  [0] jpg — JPEG
  [1] webp — WebP
  [2] jpg+web — JPEG fürs Web
  [3] pdf — PDF
  ──────
  Anderes Format…
  Zuerst erklären…
TEXT
whole de_DE.UTF-8 "" 1 "$work/de1"
# LANGUAGE picks the language within a real locale.
whole de_DE.UTF-8 de 1 "$work/de1"
whole pl_PL.UTF-8 de 1 "$work/de1"

cat > "$work/pl5" <<'TEXT'
Konwertuj w programie Corvalin
  5 obrazów PNG   (nagłówek, nieaktywny)
  [0] jpg — JPEG
  [1] webp — WebP
  [2] jpg+web — JPEG do internetu
  [3] pdf — Jeden plik PDF   (łączy zaznaczenie w jeden plik pdf)
  ──────
  Inny format…
  Najpierw wyjaśnij…
TEXT
whole pl_PL.UTF-8 "" 5 "$work/pl5"

cat > "$work/ru22" <<'TEXT'
Преобразовать с помощью Corvalin
  22 изображения PNG   (заголовок, неактивен)
  [0] jpg — JPEG
  [1] webp — WebP
  [2] jpg+web — JPEG для интернета
  [3] pdf — Один файл PDF   (объединяет выделенное в один файл pdf)
  ──────
  Другой формат…
  Сначала объяснить…
TEXT
whole ru_RU.UTF-8 "" 22 "$work/ru22"

cat > "$work/c2" <<'TEXT'
Convert with Corvalin
  2 PNG pictures   (header, disabled)
  [0] jpg — JPEG
  [1] webp — WebP
  [2] jpg+web — JPEG for the web
  [3] pdf — One PDF   (combines the selection into one pdf)
  ──────
  Other Format…
  Explain First…
TEXT
whole C "" 2 "$work/c2"
whole C.UTF-8 "" 2 "$work/c2"
# In the C locale gettext translates nothing, whatever LANGUAGE asks for.
whole C de 2 "$work/c2"
# Where no locale is set at all, LANGUAGE alone names the language; LANG=C set on purpose keeps
# English.
cat > "$work/de2" <<'TEXT'
Mit Corvalin umwandeln
  2 PNG-Bilder   (Überschrift, deaktiviert)
  [0] jpg — JPEG
  [1] webp — WebP
  [2] jpg+web — JPEG fürs Web
  [3] pdf — Ein PDF   (fasst die Auswahl in einer pdf-Datei zusammen)
  ──────
  Anderes Format…
  Zuerst erklären…
TEXT
for lang in "" C; do
  env -i PATH="$PATH" HOME="$work" ${lang:+LANG=$lang} LANGUAGE=de CORVALIN_LOCALEDIR="$locales" \
    "$tool" menu "$work/png2"/* > "$work/got" 2>&1
  expected="$work/de2"
  [ -z "$lang" ] || expected="$work/c2"
  cmp -s "$work/got" "$expected" || { fail "LANGUAGE=de with LANG=“$lang”: the menu differs"; diff -u "$expected" "$work/got"; }
done

# JSON is read by programs: English in every locale.
json="$(menu de_DE.UTF-8 "" --json "$work/png5"/*)"
case "$json" in
  *'"title":"Convert with Corvalin"'*'"title":"5 PNG pictures"'*'"title":"jpg+web — JPEG for the web"'*'"title":"Other Format…"'*) ;;
  *) fail "German locale: the JSON output is not the English one: $json" ;;
esac

# Errors and help a person reads are translated too.
err="$(menu ru_RU.UTF-8 "" 2>&1)"
[ "$err" = "corvalin: для menu нужен хотя бы один ПУТЬ (см. 'corvalin menu --help')" ] ||
  fail "Russian: the usage error reads “$err”"
help="$(env -i PATH="$PATH" LC_ALL=de_DE.UTF-8 CORVALIN_LOCALEDIR="$locales" "$tool" --help | head -1)"
[ "$help" = "Aufruf: corvalin UNTERBEFEHL [OPTIONEN] [ARGUMENTE]" ] ||
  fail "German: --help begins “$help”"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "menus in de, pl, ru and C as expected"
