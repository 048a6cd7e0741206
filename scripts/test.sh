#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh            release build, all tests; then the Windows build
#                              (mingw-w64) and its checks under Wine
#   scripts/test.sh --asan     also the AddressSanitizer + UndefinedBehaviorSanitizer build
#   scripts/test.sh --plain    also the build a packager makes first: plain
#                              -DCMAKE_BUILD_TYPE=Release, no preset (warnings are not errors)
#   scripts/test.sh --fuzz     also every fuzz target for its fixed number of runs
#                              (scripts/fuzz.sh --ci: the clang build and about a minute)
set -euo pipefail
cd "$(dirname "$0")/.."

asan=0
plain=0
fuzz=0
for a in "$@"; do
  case "$a" in
    --asan) asan=1 ;;
    --plain) plain=1 ;;
    --fuzz) fuzz=1 ;;
    *) echo "unknown option: $a" >&2; exit 2 ;;
  esac
done

scripts/setup.sh --kernel-lab --windows --page

run_preset() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
  ctest --preset "$preset"
}

run_preset release
# The real-kernel check, left out of the release preset so that a quick run can skip it.
ctest --preset kernel
# The Windows programs, cross-built, run under Wine (scripts/wine_check.sh).
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)"
scripts/wine_check.sh build/windows build/release
if [ "$asan" -eq 1 ]; then
  run_preset debug-asan
fi
if [ "$plain" -eq 1 ]; then
  cmake -S . -B build/plain-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/plain-release -j "$(nproc)"
fi
if [ "$fuzz" -eq 1 ]; then
  scripts/fuzz.sh --ci
fi
