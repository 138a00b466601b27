#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Writes the translation template of the corvalin domain from the files in po/POTFILES.
# usage: po/make-template.sh SOURCE_DIR OUTPUT
# The template carries no creation date and no line numbers, so that the same marked texts always
# give the same bytes, wherever they sit in their files.
set -eu
top="$1"
out="$2"
list="$(mktemp)"
trap 'rm -f "$list" "$out.tmp"' EXIT
sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$top/po/POTFILES" > "$list"
cd "$top"
xgettext --files-from="$list" --output="$out.tmp" --from-code=UTF-8 \
  --add-comments=Translators: --sort-by-file --no-wrap --add-location=file \
  --keyword=_ --keyword=N_ --keyword=NP_:1,2 --keyword=plural:1,2 \
  --package-name=corvalin --package-version=1.0.0 \
  --msgid-bugs-address=https://corvalin.app/bugs \
  --copyright-holder="the Corvalin developers"
sed -e '/^"POT-Creation-Date: /d' "$out.tmp" > "$out"
