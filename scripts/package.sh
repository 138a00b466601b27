#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian packages with dpkg-buildpackage (debhelper, dh over CMake) in a clean copy of
# the tree: the files git tracks or would track, as they are in the working tree, never a build
# folder. Then checks them with lintian (errors fail). Prints the paths of the .deb files built.
# Usage: scripts/package.sh [OUTPUT_FOLDER]      (default: build-package/ in the tree)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$root/build-package}"
"$root/scripts/setup.sh"

version="$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
src="$out/corvalin-$version"
rm -rf "$src" "$out"/*.deb "$out"/*.buildinfo "$out"/*.changes
mkdir -p "$src"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
     while IFS= read -r -d '' f; do [[ -e "$f" || -L "$f" ]] && printf '%s\0' "$f"; done |
     tar --null -T - -cf -) | tar -xf - -C "$src"
else
  (cd "$root" && tar --exclude='./build*' --exclude='./out' -cf - .) | tar -xf - -C "$src"
fi

# A file manager's module is packaged where its development files are; elsewhere its package is
# left out through the build profile pkg.corvalin.no<host>. One row per host: name, and the
# pkg-config modules (or, for CMake packages, a file) its extension interface needs.
hosts=(
  "nautilus libnautilus-extension-4"
  "nemo libnemo-extension"
  "caja libcaja-extension"
  "thunar thunarx-3"
  "dolphin /usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/cmake/KF5KIO/KF5KIOConfig.cmake"
)
has() { if [[ "$1" == /* ]]; then [[ -e "$1" ]]; else pkg-config --exists "$1"; fi; }
profiles=()
for row in "${hosts[@]}"; do
  read -r host module <<<"$row"
  if ! has "$module"; then
    profiles+=("pkg.corvalin.no$host")
    echo "package: no $module, so no package for $host" >&2
  fi
done
profile_option=()
if ((${#profiles[@]} > 0)); then
  profile_option=("-P$(IFS=,; echo "${profiles[*]}")")
fi

# The same folder every time, so ccache (where installed) reuses the last build's objects.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
# No -dbgsym packages: users install these with apt-get install ./*.deb.
export DEB_BUILD_OPTIONS="parallel=$(nproc) noautodbgsym ${DEB_BUILD_OPTIONS:-}"
echo "package: building in $src" >&2
(cd "$src" && dpkg-buildpackage -b -us -uc "${profile_option[@]}") > "$out/build.log" 2>&1 ||
  { tail -60 "$out/build.log" >&2; echo "package: dpkg-buildpackage failed (log: $out/build.log)" >&2; exit 1; }

changes="$(ls "$out"/corvalin_"$version"_*.changes)"
echo "package: lintian" >&2
lintian --fail-on error --display-level '>=warning' "$changes" >&2 ||
  { echo "package: lintian reports errors" >&2; exit 1; }
ls "$out"/*.deb
