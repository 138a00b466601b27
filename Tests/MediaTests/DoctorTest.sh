#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# corvalin doctor: every engine present on the test machine (setup installs them all), and the
# same command with an empty PATH names FFmpeg as missing with the package to install.
set -euo pipefail
corvalin="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }

out="$("$corvalin" doctor)" || fail "doctor exits 1 with every engine installed: $out"
for engine in FFmpeg LibreOffice PocketSphinx qpdf; do
  grep -qx "$engine: present" <<<"$out" || fail "$engine not present: $out"
done
grep -q "enables  videos to mp4, mp4+720p, gif" <<<"$out" || fail "FFmpeg's targets: $out"
# The kernel's Landlock ABI, as the kernel itself answers it (landlock_create_ruleset's version).
abi="$(python3 -c 'import ctypes; print(ctypes.CDLL(None, use_errno=True).syscall(444, None, 0, 1))')"
if [[ $abi -gt 0 ]]; then
  grep -qx "Confinement: present" <<<"$out" || fail "confinement not present: $out"
  grep -qx "  Landlock         ABI $abi" <<<"$out" || fail "Landlock ABI $abi not shown: $out"
  grep -qx "  seccomp          filters" <<<"$out" || fail "seccomp not shown: $out"
fi

json="$("$corvalin" doctor --json)"
python3 -c 'import json,sys; d=json.loads(sys.argv[1]); assert d["allPresent"] is True, d; assert [e["engine"] for e in d["engines"]] == ["FFmpeg","LibreOffice","PocketSphinx","qpdf"], d; assert "landlockABI" in d["confinement"], d' "$json" \
  || fail "json: $json"

empty="$(mktemp -d)"
trap 'rmdir "$empty"' EXIT
status=0
out="$(PATH="$empty" "$corvalin" doctor)" || status=$?
[[ $status -eq 1 ]] || fail "doctor with FFmpeg missing exits $status"
grep -qx "FFmpeg: missing" <<<"$out" || fail "FFmpeg not missing: $out"
grep -qx "  install  sudo apt install ffmpeg" <<<"$out" || fail "no install line: $out"
grep -qx "PocketSphinx: missing" <<<"$out" || fail "PocketSphinx not missing: $out"
echo "doctor: ok"
