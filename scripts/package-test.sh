#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian packages as a user gets them: builds them in a clean copy of the tree
# (scripts/package.sh, lintian included), validates the desktop entry and the AppStream metainfo,
# installs every package with apt-get, then uses only installed files: the tool, the manual pages,
# bash completion, the Nautilus module's place, a D-Bus activated dispatch on a private bus, and
# small programs built against the installed library through CMake and pkg-config. Finally purges
# the packages and checks that none of their files is left. Needs root (or sudo).
# With CORVALIN_TEST_BUILD=<build folder>, that build's NautilusModuleTest also loads the
# installed module. With CORVALIN_BUILT_PACKAGES=<folder>, the .deb files there are checked
# instead of building new ones.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$root/build-package}"
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
fail() { echo "FAIL: $*" >&2; exit 1; }

if [[ -n "${CORVALIN_BUILT_PACKAGES:-}" ]]; then
  mapfile -t debs < <(ls "$CORVALIN_BUILT_PACKAGES"/*.deb | grep -v -- '-dbgsym_')  # already built
else
  mapfile -t debs < <("$root/scripts/package.sh" "$out")
fi
((${#debs[@]} > 0)) || fail "no packages built"
mapfile -t packages < <(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Package; done)
echo "== packages: ${packages[*]}"

work="$(mktemp -d)"
installed=0
cleanup() {
  if ((installed)); then
    $sudo apt-get -o DPkg::Lock::Timeout=900 purge -y -qq "${packages[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Every file and link the packages hold, to check after the purge.
for deb in "${debs[@]}"; do
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }'
done | sort -u > "$work/files.txt"

echo "== corvalin-app recommends the engines it runs"
app_deb="$(printf '%s\n' "${debs[@]}" | grep '/corvalin-app_' || true)"
[[ -n "$app_deb" ]] || fail "no corvalin-app package"
recommends="$(dpkg-deb -f "$app_deb" Recommends)"
mapfile -t engines < <(sed -n 's/^[[:space:]]*\([a-z0-9][a-z0-9.+-]*\)[[:space:]]*#[[:space:]]*engine\b.*/\1/p' \
  "$root"/scripts/packages/*.txt | sort -u)
((${#engines[@]} > 0)) || fail "no package is marked as an engine in scripts/packages"
for engine in "${engines[@]}"; do
  [[ ", $recommends, " == *", $engine, "* ]] || fail "corvalin-app does not recommend $engine: $recommends"
done

echo "== validating the desktop entry and the metainfo"
mkdir "$work/unpacked"
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$work/unpacked"; done
desktop-file-validate "$work/unpacked/usr/share/applications/app.corvalin.Corvalin.desktop"
appstreamcli validate --no-net --pedantic \
  "$work/unpacked/usr/share/metainfo/app.corvalin.Corvalin.metainfo.xml" >/dev/null ||
  appstreamcli validate --no-net "$work/unpacked/usr/share/metainfo/app.corvalin.Corvalin.metainfo.xml"

echo "== apt-get install"
export DEBIAN_FRONTEND=noninteractive
installed=1
$sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${debs[@]}" >/dev/null

# From here on, nothing of the tree: installed programs from PATH, installed data only.
cd "$work"
export PATH=/usr/bin:/bin
echo "== corvalin --version"
[[ "$(corvalin --version)" == "corvalin $(dpkg-query -W -f='${Version}' corvalin)" ]] ||
  fail "corvalin --version: $(corvalin --version)"
[[ "$(corvalin-app --version)" == "corvalin-app $(dpkg-query -W -f='${Version}' corvalin-app)" ]] ||
  fail "corvalin-app --version: $(corvalin-app --version)"

echo "== corvalin menu"
mkdir -p "samples/My Photos" samples/Papers
for name in beach.png dunes.png harbour.png; do : > "samples/My Photos/$name"; done
: > samples/Papers/notes.txt
corvalin menu "$work/samples/My Photos/"*.png > menu.txt
grep -qx '  3 PNG pictures   (header, disabled)' menu.txt || { cat menu.txt; fail "menu header"; }
grep -qx '  \[3\] pdf — One PDF   (combines the selection into one pdf)' menu.txt ||
  { cat menu.txt; fail "menu target"; }
corvalin menu --json "$work/samples/Papers" > folder.json
grep -q '"title":"Convert with Corvalin"' folder.json || { cat folder.json; fail "menu --json on a folder"; }

echo "== the menu in the person's language, from the installed catalogues"
for lang in de es fr pl pt_BR ru; do
  [[ -f /usr/share/locale/$lang/LC_MESSAGES/corvalin.mo ]] ||
    fail "no $lang catalogue installed; corvalin-common holds: $(dpkg -L corvalin-common 2>&1 | grep '\.mo$')"
done
german="$(LC_ALL=de_DE.UTF-8 LANGUAGE=de corvalin menu "$work/samples/My Photos/"*.png)"
grep -qx '  3 PNG-Bilder   (Überschrift, deaktiviert)' <<<"$german" || fail "German menu: $german"
grep -qx '  Anderes Format…' <<<"$german" || fail "German menu: $german"
grep -q 'Comment\[de\]=' /usr/share/applications/app.corvalin.Corvalin.desktop ||
  fail "the desktop entry is not translated: $(cat /usr/share/applications/app.corvalin.Corvalin.desktop)"

echo "== manual pages and completion"
for page in corvalin corvalin-app; do
  man -w "$page" >/dev/null 2>&1 || [[ -e /usr/share/man/man1/$page.1.gz ]] ||
    fail "no manual page $page(1); man -w says: $(man -w "$page" 2>&1)"
done
# Checks match on captured output: under pipefail, a producer piped into a quiet grep fails
# whenever grep stops reading at its first match while the producer is still writing (SIGPIPE).
manual="$(zcat /usr/share/man/man1/corvalin.1.gz)"
grep -q 'corvalin zip' <<<"$manual" || fail "corvalin(1) lacks the subcommands: $(head -c 2000 <<<"$manual")"
cat > completion.sh <<'INNER'
source /usr/share/bash-completion/bash_completion
source /usr/share/bash-completion/completions/corvalin
complete() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
             COMPREPLY=(); _corvalin corvalin "${!#}" "${@: -2:1}"; printf '%s\n' "${COMPREPLY[@]}"; }
offers() { local seen; seen="$(complete "${@:2}")"; grep -qx -- "$1" <<<"$seen" ||
           { echo "completing “${*:2}” offers no “$1”, only: $seen"; exit 1; }; }
offers zip corvalin z
offers test corvalin zip ""
offers --json corvalin zip list --j
INNER
said="$(bash completion.sh 2>&1)" || fail "bash completion: $said"

echo "== the Nautilus module"
extensions="$(pkg-config --variable=extensiondir libnautilus-extension-4 2>/dev/null ||
              echo "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/nautilus/extensions-4")"
module="$extensions/libcorvalin-nautilus.so"
[[ -f "$module" ]] || fail "no module in $extensions, which holds: $(ls -A "$extensions" 2>&1)"
linked="$(ldd "$module")"
! grep -q 'not found' <<<"$linked" || fail "module with missing libraries: $linked"
symbols="$(nm -D --defined-only "$module")"
for symbol in nautilus_module_initialize nautilus_module_shutdown nautilus_module_list_types; do
  grep -qw "$symbol" <<<"$symbols" || fail "module lacks $symbol; it defines: $symbols"
done

# Loaded the way Nautilus loads it, by the build's loader test, when a build folder is given.
if [[ -x "${CORVALIN_TEST_BUILD:-}/NautilusModuleTest" ]]; then
  CORVALIN_NAUTILUS_MODULE="$module" "$CORVALIN_TEST_BUILD/NautilusModuleTest" >nautilus.log 2>&1 ||
    { tail -40 nautilus.log; fail "the installed module, loaded as Nautilus loads it"; }
fi

echo "== a D-Bus activated dispatch on a private bus (installed service file only)"
cat > bus.conf <<'INNER'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>/usr/share/dbus-1/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
INNER
grep -qx 'Exec=/usr/bin/corvalin-app --gapplication-service' \
  /usr/share/dbus-1/services/app.corvalin.Corvalin.service ||
  fail "service Exec: $(cat /usr/share/dbus-1/services/app.corvalin.Corvalin.service 2>&1)"
status=0
dbus-run-session --config-file=bus.conf -- \
  corvalin convert --tag 3 "$work/samples/My Photos/"*.png > dispatch.txt 2> dispatch.err || status=$?
((status == 0)) || { cat dispatch.txt dispatch.err; fail "dispatch not answered"; }
grep -q 'converter started by D-Bus activation' dispatch.txt || { cat dispatch.txt dispatch.err; fail "no activation"; }
grep -q 'stopped: answered' dispatch.txt || { cat dispatch.txt dispatch.err; fail "not answered"; }

echo "== a program built against the installed library"
mkdir -p consumer
cat > consumer/main.cpp <<'INNER'
#include <CorvalinBase/Corvalin.h>
#include <CorvalinBase/Snappy.h>
#include <CorvalinBase/ZipArchive.h>

#include <cstdio>
#include <cstring>
#include <string>

int main() {
  using namespace CorvalinBase;
  // CRC-32 of "123456789" is 0xCBF43926; a Snappy literal of 3 bytes "abc".
  const char* check = "123456789";
  const auto crc = CRC32::checksum(std::span(reinterpret_cast<const std::uint8_t*>(check), 9));
  const std::uint8_t block[] = {0x03, 0x08, 'a', 'b', 'c'};
  const auto text = Snappy::decompress(block);
  if (crc != 0xCBF43926u || std::string(text.begin(), text.end()) != "abc") return 1;
  std::printf("%s\n", std::string(Corvalin::version).c_str());
  return 0;
}
INNER
cat > consumer/CMakeLists.txt <<'INNER'
cmake_minimum_required(VERSION 3.25)
project(Consumer CXX)
find_package(Corvalin 1 REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE Corvalin::Base)
add_executable(consumer-static main.cpp)
target_link_libraries(consumer-static PRIVATE Corvalin::BaseStatic)
INNER
{ cmake -S consumer -B consumer/build -G Ninja && cmake --build consumer/build; } >consumer.log 2>&1 ||
  { tail -40 consumer.log; fail "building against Corvalin::Base"; }
said="$(consumer/build/consumer 2>&1 || true)"
[[ "$said" == "$(dpkg-query -W -f='${Version}' libcorvalin1)" ]] ||
  fail "the CMake-built program said “$said”, not the version of libcorvalin1"
linked="$(ldd consumer/build/consumer)"
grep -q 'libcorvalin.so.1 => /' <<<"$linked" || fail "not linked to libcorvalin.so.1; ldd says: $linked"
said="$(consumer/build/consumer-static 2>&1)" ||
  fail "the program linked with Corvalin::BaseStatic: $said"
# shellcheck disable=SC2046
said="$(g++ -std=c++20 -o consumer/pc consumer/main.cpp $(pkg-config --cflags --libs corvalin) 2>&1)" ||
  fail "building through pkg-config ($(pkg-config --cflags --libs corvalin 2>&1)): $said"
said="$(consumer/pc 2>&1)" || fail "the pkg-config-built program: $said"

echo "== apt-get purge"
$sudo apt-get -o DPkg::Lock::Timeout=900 purge -y -qq "${packages[@]}" >/dev/null
installed=0
for package in "${packages[@]}"; do
  known="$(dpkg-query -W -f='${db:Status-Status}\n' "$package" 2>/dev/null || true)"
  # Nothing at all (a purged package dpkg has forgotten) or "not-installed" is gone.
  case "$known" in
    ''|not-installed) ;;
    *) fail "$package is still known to dpkg: $known" ;;
  esac
done
left=()
while IFS= read -r file; do
  [[ -e "$file" || -L "$file" ]] && left+=("$file")
done < files.txt
((${#left[@]} == 0)) || fail "left after purge: ${left[*]}"
for folder in /usr/include/corvalin /usr/lib/*/cmake/Corvalin; do
  [[ ! -e "$folder" ]] || fail "left after purge: $folder"
done
echo "ok: packages built, installed, used and purged without leftovers"
