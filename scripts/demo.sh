#!/usr/bin/env bash
# The main job: installs what is missing, builds, shows the extension's context menu for a few
# sample files as the file manager would show it, then dispatches one request end to end on a
# private D-Bus session bus: the converter (the build's corvalin-app) is not running, so the
# dispatcher starts it by D-Bus activation and re-posts until it answers. No desktop is needed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target corvalin corvalin-app >/dev/null

echo "== file managers this build serves (module or plugin, and where cmake --install puts it)"
cat build/hosts-served.txt
echo

samples="$(mktemp -d)"
trap 'rm -rf "$samples"' EXIT
mkdir -p "$samples/My Photos"
for name in beach.png dunes.png harbour.png; do : > "$samples/My Photos/$name"; done

echo "== corvalin menu on three PNG pictures"
build/corvalin menu "$samples/My Photos/"*.png
echo
echo "== corvalin menu on a folder"
build/corvalin menu "$samples/My Photos"
echo

# A session bus of our own whose only service folder holds the build's corvalin-app, so the
# dispatch below shows activation even where a desktop session already runs a converter.
sed "s|@SERVICEDIR@|$root/build/dbus-services|" data/private-session-bus.conf.in > "$samples/bus.conf"
run_on_private_bus() {
  echo "== corvalin convert --tag 3 (pdf — One PDF): the converter is not running yet"
  build/corvalin convert --tag 3 "$samples/My Photos/"*.png
  echo
  echo "== corvalin explain (Explain First…): the converter now runs and answers at once"
  build/corvalin explain "$samples/My Photos/beach.png"
}
export -f run_on_private_bus
export samples
# dbus-daemon's own chatter (activation notices, fd limits) is left out.
dbus-run-session --config-file="$samples/bus.conf" -- bash -c run_on_private_bus \
  2> >(grep -v '^dbus-daemon\[' >&2)
