#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# corvalin hash, identity and unique against independent tools: sha256sum, python3's os.lstat.
# usage: command_test.sh PATH-TO-CORVALIN
set -eu
corvalin="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

: > empty
printf abc > abc
head -c 2097153 /dev/urandom > two-mib-and-one
printf x > 'back\slash'
printf y > "$(printf 'new\nline')"
for f in empty abc two-mib-and-one 'back\slash' "$(printf 'new\nline')"; do
  [ "$("$corvalin" hash "$f")" = "$(sha256sum "$f")" ] || fail "hash $f"
done
[ "$("$corvalin" hash abc empty)" = "$(sha256sum abc empty)" ] || fail "hash of two files"

# A missing path is reported on stderr; the others are still hashed; the status is 1.
status=0
out="$("$corvalin" hash missing abc 2>err)" || status=$?
[ "$status" = 1 ] || fail "status $status for a missing path"
[ "$out" = "$(sha256sum abc)" ] || fail "output beside a missing path"
grep -q "open failed for missing" err || fail "message: $(cat err)"

expected="$(/usr/bin/python3 -c '
import json, os, stat, sys
s = os.lstat(sys.argv[1])
print(json.dumps({"device": s.st_dev, "inode": s.st_ino, "size": s.st_size,
                  "mtimeSeconds": s.st_mtime_ns // 10**9, "mtimeNanoseconds": s.st_mtime_ns % 10**9,
                  "isRegularFile": stat.S_ISREG(s.st_mode), "isDataless": False},
                 separators=(",", ":")))' abc)"
[ "$("$corvalin" identity abc)" = "$expected" ] || fail "identity: $("$corvalin" identity abc) != $expected"

touch report.pdf 'report 2.pdf'
[ "$("$corvalin" unique "$work/report.pdf")" = "$work/report 3.pdf" ] || fail unique
[ "$("$corvalin" unique "$work/free.pdf")" = "$work/free.pdf" ] || fail "unique of a free name"
"$corvalin" hash 2>/dev/null && fail "hash without a path succeeded"
echo "corvalin hash, identity, unique: all good"
