#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# corvalin presets between two "machines": two settings stores (GLib's keyfile backend, each in a
# folder of this test's own), a preset exported from one and imported into the other gives the
# same keys, as gsettings (an independent reader) lists them at the preset's path; damaged files
# are refused with the reason and store nothing.
#
# usage: PresetsTest.sh PATH-TO-CORVALIN SCHEMA-DIR
set -eu
corvalin="$1"
export GSETTINGS_SCHEMA_DIR="$2" GSETTINGS_BACKEND=keyfile
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
failures=0
first() { XDG_CONFIG_HOME="$work/first" "$@"; }
second() { XDG_CONFIG_HOME="$work/second" "$@"; }
keys() {  # the keys of a preset as gsettings lists them
  gsettings list-recursively "app.corvalin.Corvalin.Preset:/app/corvalin/Corvalin/presets/$1/" | sort
}

cat >"$work/phone.json" <<'JSON'
{"corvalin-preset": 1, "name": "Phone video", "target": "mp4+720p", "video-quality": "small",
 "audio-bitrate": 96}
JSON
out="$(first "$corvalin" presets import "$work/phone.json")" || fail "import: $out"
[ "$out" = "$(printf 'imported phone-video\tmp4+720p\tPhone video')" ] || fail "import said: $out"
first "$corvalin" presets import - <<'JSON' >/dev/null || fail "import from standard input"
{"corvalin-preset": 1, "name": "Print PDF", "target": "pdf"}
JSON
list="$(first "$corvalin" presets list)"
expected="$(printf 'phone-video\tmp4+720p\tPhone video\tvideo quality small, sound at 96 kbit/s\nprint-pdf\tpdf\tPrint PDF')"
[ "$list" = "$expected" ] || fail "list: $list"
[ "$(first gsettings get app.corvalin.Corvalin preset-ids)" = "['phone-video', 'print-pdf']" ] ||
  fail "preset-ids: $(first gsettings get app.corvalin.Corvalin preset-ids)"

# Across machines: export from the first, import into the second, same keys.
first "$corvalin" presets export "Phone video" --output "$work/exported.json" || fail "export"
second "$corvalin" presets import "$work/exported.json" >/dev/null || fail "import of the export"
[ "$(first keys phone-video)" = "$(second keys phone-video)" ] || fail "keys differ:
$(first keys phone-video)
---
$(second keys phone-video)"
first keys phone-video | grep -qx "app.corvalin.Corvalin.Preset video-quality 'small'" ||
  fail "keys: $(first keys phone-video)"
[ "$(second "$corvalin" presets export phone-video)" = "$(cat "$work/exported.json")" ] ||
  fail "the export of the import differs"
second "$corvalin" presets import "$work/exported.json" >/dev/null 2>&1 && fail "a taken name was imported again"
second "$corvalin" presets import "$work/exported.json" --name "Phone video 2" >/dev/null ||
  fail "import under another name"

# Damaged files: refused with the reason, nothing stored.
refused() {  # refused FILE-TEXT EXPECTED-PART-OF-REASON
  printf '%s' "$1" >"$work/bad.json"
  if err="$(first "$corvalin" presets import "$work/bad.json" 2>&1)"; then
    fail "taken: $1"
  else
    case "$err" in *"$2"*) ;; *) fail "reason for $1: $err" ;; esac
  fi
}
refused '{"corvalin-preset": 1, "name": "x", "target": "pdf", "command": "rm -rf ~"}' 'unknown key “command”'
refused '{"corvalin-preset": 1, "name": "x", "target": "jpg", "jpeg-quality": 0}' '“jpeg-quality” is 0, outside 1–100'
refused '{"corvalin-preset": 1, "name": "x", "target": "mp4", "video-quality": "best"}' '“best”'
refused '{"corvalin-preset": 1, "name": "x", "target": "sh"}' 'no format “sh”'
refused '{"corvalin-preset": 1, "name": "x", "tar' 'not JSON'
refused '' 'not JSON'
head -c 100000 /dev/zero | tr '\0' ' ' >"$work/big.json"
err="$(first "$corvalin" presets import "$work/big.json" 2>&1)" && fail "a 100 kB file was taken"
case "$err" in *"larger than 64 KiB"*) ;; *) fail "reason for a large file: $err" ;; esac
[ "$(first "$corvalin" presets list | wc -l)" = 2 ] || fail "a refused import stored something"

first "$corvalin" presets remove print-pdf || fail "remove"
[ "$(first gsettings get app.corvalin.Corvalin preset-ids)" = "['phone-video']" ] || fail "after remove"
first "$corvalin" presets export print-pdf >/dev/null 2>&1 && fail "a removed preset was exported"

[ "$failures" -eq 0 ] && echo "presets: all checks passed"
exit "$failures"
