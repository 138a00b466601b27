#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# corvalin menu/convert/other on a private session bus whose only service is the build's
# corvalin-app: the converter is started once, by activation, and answers one of the re-posts;
# then, already running, it answers the first post, so it is not started again. (How soon a cold
# converter answers is the machine's speed, measured by bench/, not a property checked here.)
# Usage: CommandLineTest.sh CORVALIN SERVICE_DIR BUS_CONFIG_TEMPLATE
set -euo pipefail
corvalin="$1" services="$(cd "$2" && pwd)" template="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/My Photos"
for name in beach.png dunes.png harbour.png; do : > "$work/My Photos/$name"; done
sed "s|@SERVICEDIR@|$services|" "$template" > "$work/bus.conf"

fail() { echo "FAIL: $*" >&2; exit 1; }

"$corvalin" menu "$work/My Photos/"*.png > "$work/menu.txt"
grep -qx '  3 PNG pictures   (header, disabled)' "$work/menu.txt" || fail "menu header"
for line in '  \[0\] jpg — JPEG' '  \[1\] webp — WebP' '  \[2\] jpg+web — JPEG for the web' \
            '  \[3\] pdf — One PDF   (combines the selection into one pdf)' '  ──────' \
            '  Other Format…' '  Explain First…'; do
  grep -qx -- "$line" "$work/menu.txt" || fail "menu line $line"
done

cat > "$work/session.sh" <<INNER
set -u
"$corvalin" convert --tag 3 "$work/My Photos/"*.png > "$work/first.txt"; echo \$? > "$work/first.rc"
"$corvalin" other "$work/My Photos/beach.png" > "$work/second.txt"; echo \$? > "$work/second.rc"
"$corvalin" convert --tag 9 "$work/My Photos/beach.png" > /dev/null 2> "$work/third.err"; echo \$? > "$work/third.rc"
INNER
dbus-run-session --config-file="$work/bus.conf" -- bash "$work/session.sh" 2>/dev/null

# seconds of the first line that matches
at() { awk -v pattern="$2" 'index($0, pattern) { print $1; exit }' "$1"; }
within() { awk -v t="$1" -v limit="$2" 'BEGIN { exit !(t != "" && t + 0 < limit + 0) }'; }

[[ $(cat "$work/first.rc") == 0 ]] || { cat "$work/first.txt"; fail "first convert did not get an answer"; }
grep -q 'converter started by D-Bus activation' "$work/first.txt" || fail "no activation"
grep -q '"action":"combine"' "$work/first.txt" || fail "not a combine request"
activations="$(grep -c 'converter started by D-Bus activation' "$work/first.txt" || true)"
[[ "$activations" == 1 ]] || { cat "$work/first.txt"; fail "started $activations times"; }
accepted="$(at "$work/first.txt" ': accepted')"
started="$(at "$work/first.txt" 'converter started by D-Bus activation')"
[[ -n "$accepted" ]] && ! within "$accepted" "$started" ||
  { cat "$work/first.txt"; fail "activated converter accepted at ${accepted:-never}"; }
grep -q 'stopped: answered' "$work/first.txt" || fail "not stopped as answered"

[[ $(cat "$work/second.rc") == 0 ]] || { cat "$work/second.txt"; fail "second request not answered"; }
accepted="$(at "$work/second.txt" ': accepted')"
within "$accepted" 1.0 || { cat "$work/second.txt"; fail "running converter accepted at ${accepted:-never}"; }
! grep -q 'no answer yet' "$work/second.txt" || fail "the running converter was started again"

[[ $(cat "$work/third.rc") == 1 ]] || fail "an out-of-range tag must fail"
grep -q 'nothing sent: the menu for this selection has no target with tag 9' "$work/third.err" ||
  fail "out-of-range message: $(cat "$work/third.err")"
echo "ok"
