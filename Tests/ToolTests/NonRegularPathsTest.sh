#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Every path-taking subcommand of corvalin given a FIFO, a character device (/dev/zero), a socket
# and a folder: each answers at once, a reader of file content with a clear error naming the path,
# and what only describes or names a path (identity, unique, menu) with its usual answer. A
# subcommand that blocked on the FIFO or read /dev/zero without end would run into the time and
# memory limits set below, which only a fault can reach.
#
# convert, other and explain read no path either: they hand the paths to the converter over the
# session bus, which the dispatch tests cover.
#
# usage: NonRegularPathsTest.sh PATH-TO-CORVALIN
set -eu
corvalin="$1"
work="$(mktemp -d)"
listener=""
cleanup() {
  [ -n "$listener" ] && kill "$listener" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
failures=0

mkfifo "$work/fifo"
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen()
time.sleep(600)' "$work/socket" &
listener=$!
while [ ! -S "$work/socket" ]; do sleep 0.05; done
mkdir "$work/folder"
printf 'some text\n' > "$work/folder/file.txt"
printf 'input\n' > "$work/input.txt"

# Each row, fields separated by ';': the kinds it applies to (f: FIFO, d: /dev/zero, s: socket, D: folder), the expected
# status, a pattern the error must match (empty when the status is 0), and the arguments, where @
# stands for the path. A pattern names the path given, so the user sees which one failed.
#
# A reader of content opens nothing that can block and refuses anything but a regular file
# (zip create takes a folder too, and passes over what is neither inside a tree). A
# writer refuses to put its output in place of anything but a file (never tried on /dev/zero
# itself: a fault there would replace the machine's device).
rows='
fdsD;1;@.*not a regular file;zip list @
fdsD;1;@.*not a regular file;zip cat @ x
fdsD;1;@.*not a regular file;zip test @
fdsD;1;@.*not a regular file;iwork info @
fdsD;1;@.*not a regular file;iwork objects @
fdsD;1;@.*not a regular file;iwork dump @ 1
fdsD;1;@.*not a regular file;snappy @
fdsD;1;@.*not a regular file;cfb list @
fdsD;1;@.*not a regular file;cfb cat @ x
fds;1;@.*FIFO, socket or device;hash @
D;0;;hash @
fdsD;0;;identity @
fdsD;0;;unique @
fdsD;0;;menu @
fds;1;@.*not a regular file;zip create WORK/out1.zip @
fds;1;@.*not a regular file;zip create WORK/out1.zip WORK/input.txt @
D;0;;zip create WORK/out2.zip @
fs;1;@.*(Invalid argument|not a regular file);zip create @ WORK/input.txt
D;1;@.*Is a directory;zip create @ WORK/input.txt
fds;1;@;cfb create WORK/out1.cfb @
D;0;;cfb create WORK/out2.cfb @
fs;1;@.*(Invalid argument|not a regular file);cfb create @ WORK/folder
D;1;@.*Is a directory;cfb create @ WORK/folder
'

# 2 GiB of address space, unless the tool cannot start within it (a sanitizer build reserves its
# shadow memory up front).
memoryLimit=2097152
(ulimit -v "$memoryLimit"; "$corvalin" --help) > /dev/null 2>&1 || memoryLimit=unlimited

check() {  # kind-letter path
  letter="$1"
  path="$2"
  echo "$rows" | while IFS=';' read -r kinds status pattern command; do
    [ -n "$command" ] || continue
    case "$kinds" in *"$letter"*) ;; *) continue ;; esac
    command="$(printf '%s' "$command" | sed "s|WORK|$work|g")"
    # shellcheck disable=SC2086
    set -- $command
    args=""
    for word in "$@"; do
      [ "$word" = "@" ] && word="$path"
      args="$args $word"
    done
    actual=0
    # shellcheck disable=SC2086
    (ulimit -v "$memoryLimit"; exec timeout 30 "$corvalin" $args) > "$work/out" 2> "$work/err" || actual=$?
    what="corvalin$args"
    if [ "$actual" = 124 ]; then
      echo "FAIL: $what did not answer within 30 s" >&2
      echo x >> "$work/failed"
    elif [ "$actual" != "$status" ]; then
      echo "FAIL: $what: status $actual, expected $status: $(cat "$work/err")" >&2
      echo x >> "$work/failed"
    elif [ -n "$pattern" ] && ! grep -Eq "$(printf '%s' "$pattern" | sed "s|@|$path|g")" "$work/err"; then
      echo "FAIL: $what: message “$(cat "$work/err")” does not match “$pattern”" >&2
      echo x >> "$work/failed"
    fi
    rm -f "$work/out1.zip" "$work/out2.zip" "$work/out1.cfb" "$work/out2.cfb"
  done
}

check f "$work/fifo"
check d /dev/zero
check s "$work/socket"
check D "$work/folder"

# A refused zip create leaves no container behind, while inside a tree the same kinds of item are
# passed over: the container holds the folder and its one file.
"$corvalin" zip create "$work/refused.zip" "$work/fifo" > /dev/null 2>&1 && fail "zip create took a FIFO"
[ -e "$work/refused.zip" ] && fail "a refused zip create left $work/refused.zip"
mkdir "$work/tree"
printf 'kept\n' > "$work/tree/kept.txt"
mkfifo "$work/tree/fifo"
ln -s /dev/zero "$work/tree/device"
if "$corvalin" zip create "$work/tree.zip" "$work/tree" > /dev/null 2>&1; then
  names="$(unzip -Z1 "$work/tree.zip" | tr '\n' ' ')"
  [ "$names" = "tree/ tree/kept.txt " ] || fail "zip create of a tree with a FIFO and a device link holds: $names"
else
  fail "zip create of a tree with a FIFO and a device link failed"
fi

# Nothing the refusals touched was replaced or removed.
[ -p "$work/fifo" ] || fail "the FIFO is gone"
[ -S "$work/socket" ] || fail "the socket is gone"
[ -c /dev/zero ] || fail "/dev/zero is no longer a device"
if [ -f "$work/failed" ]; then
  echo "$(wc -l < "$work/failed") case(s) failed" >&2
  exit 1
fi
[ "$failures" = 0 ] || exit 1
echo "all path-taking subcommands answered at once"
