#!/usr/bin/env bash
# The main job: installs what is missing, builds, and shows the extension's context menu for a few
# sample files, as the file manager would show it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target corvalin >/dev/null

samples="$(mktemp -d)"
trap 'rm -rf "$samples"' EXIT
mkdir -p "$samples/My Photos"
for name in beach.png dunes.png harbour.png; do : > "$samples/My Photos/$name"; done

echo "== corvalin menu on three PNG pictures"
build/corvalin menu "$samples/My Photos/"*.png
echo
echo "== corvalin menu on a folder"
build/corvalin menu "$samples/My Photos"
