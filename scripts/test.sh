#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds the project twice as developers do (warnings are errors), once
# normally and once with AddressSanitizer + UndefinedBehaviorSanitizer, and runs every test suite
# in both. Builds it as a packager would (Release, Debian's flags). Then builds the Debian
# packages in a clean copy of the tree and checks them installed (scripts/package-test.sh).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/setup.sh

jobs="$(nproc)"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
run_build() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" -DCORVALIN_DEVELOPER=ON -DCORVALIN_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVALIN_BENCH=ON
run_build build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVALIN_SANITIZE=ON -DCORVALIN_BENCH=OFF

# A packager's build: Release with Debian's compiler and linker flags (fortified, hardened,
# -O3), tests and benchmarks included, warnings shown but not errors.
flags() { echo "$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get "$1")"; }
ldflags="$(dpkg-buildflags --get LDFLAGS)"
cmake -S . -B build-release -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCORVALIN_TESTS=ON -DCORVALIN_BENCH=ON \
  "-DCMAKE_C_FLAGS=$(flags CFLAGS)" "-DCMAKE_CXX_FLAGS=$(flags CXXFLAGS)" \
  "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" \
  "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags" >/dev/null
status=0
if cmake --build build-release -j "$jobs" > build-release/build.log 2>&1; then
  echo "Release build with Debian's flags: $(grep -c 'warning:' build-release/build.log || true) warnings (build-release/build.log)"
else
  tail -40 build-release/build.log; echo "the Release build with Debian's flags failed"; status=1
fi

echo "== tests (normal build)"
ctest --test-dir build -j "$jobs" --output-on-failure || status=1
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}" \
LSAN_OPTIONS="suppressions=$root/Tests/support/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}" \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure || status=1
echo "== Debian packages (built in a clean copy, installed, used, purged)"
CORVALIN_TEST_BUILD="$root/build" scripts/package-test.sh || status=1
exit $status
