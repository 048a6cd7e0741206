#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh            release build, all tests
#   scripts/test.sh --asan     also the AddressSanitizer + UndefinedBehaviorSanitizer build
set -euo pipefail
cd "$(dirname "$0")/.."

asan=0
for a in "$@"; do
  case "$a" in
    --asan) asan=1 ;;
    *) echo "unknown option: $a" >&2; exit 2 ;;
  esac
done

scripts/setup.sh --kernel-lab

run_preset() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
  ctest --preset "$preset"
}

run_preset release
if [ "$asan" -eq 1 ]; then
  run_preset debug-asan
fi
