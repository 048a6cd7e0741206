#!/usr/bin/env bash
# Installs what is missing, builds and runs every test, and ends with a table of each step's
# wall time and result.
#   scripts/test.sh            release build, all tests, both real kernels; then the Windows
#                              build (mingw-w64) and its checks under Wine
#   scripts/test.sh --asan     also the sanitized build (clang, AddressSanitizer +
#                              UndefinedBehaviorSanitizer, the `sanitize` preset) and its suite
#   scripts/test.sh --plain    also the build a packager makes first: plain
#                              -DCMAKE_BUILD_TYPE=Release, no preset (warnings are not errors);
#                              its programs, which is what a compile or link error can stop
#   scripts/test.sh --fuzz     also every fuzz target for its fixed number of runs
#                              (scripts/fuzz.sh --ci, from the sanitized build)
# Compiles go through ccache (installed by scripts/setup.sh), so a second run, or a run in
# another clone, compiles only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/steps.sh
. scripts/steps.sh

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

setup_groups=(--kernel-lab --windows --page)
if [ "$asan" -eq 1 ] || [ "$fuzz" -eq 1 ]; then setup_groups+=(--fuzz); fi
step "setup (apt)" scripts/setup.sh "${setup_groups[@]}"
ccache --zero-stats >/dev/null 2>&1 || true

build_preset() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$(nproc)"
}

step "release: build" build_preset release
ctest_step "release: suite" release
# The real-kernel check, left out of the release preset so that a quick run can skip it.
ctest_step "kernels: stable and backports" kernel
if [ -n "${CI:-}" ]; then
  # Both kernels, each its own test: one missing is a check that did not run.
  kernels=$(step_passed "kernels: stable and backports")
  [ "$kernels" = 2 ] || ssd_fail_step "kernels: stable and backports" "$kernels of 2 kernels passed"
fi

# The Windows programs, cross-built, run under Wine (scripts/wine_check.sh).
step "windows: build" build_preset windows
wine_log=build/results/wine-check.log
mkdir -p build/results
wine_check() {
  scripts/wine_check.sh build/windows build/release 2>&1 | tee "$wine_log"
  return "${PIPESTATUS[0]}"
}
step "windows: Wine check" wine_check
wine_passed=$(grep -a -o 'ssd_tests.exe: \[  PASSED  \] [0-9]* tests' "$wine_log" | grep -o '[0-9]*' | tail -n 1 || true)
if [ -z "$wine_passed" ]; then
  ssd_fail_step "windows: Wine check" "no count of ssd_tests.exe's passed tests in $wine_log"
fi
step_result "windows: Wine check" "$wine_passed passed (ssd_tests.exe), $(grep '^wine check: ' "$wine_log" | grep -vc '^wine check: all passed$') checks ok"

if [ "$asan" -eq 1 ]; then
  step "sanitize: build" build_preset sanitize
  ctest_step "sanitize: suite" sanitize
  # The sanitized build runs the release suite's tests, every one of them.
  release_passed=$(step_passed "release: suite")
  sanitize_passed=$(step_passed "sanitize: suite")
  if [ "$release_passed" != "$sanitize_passed" ]; then
    ssd_fail_step "sanitize: suite" "$sanitize_passed tests passed, the release suite $release_passed"
  fi
fi
if [ "$plain" -eq 1 ]; then
  # No -Werror in a plain build, so only a compile or link error can fail it, and one that
  # does not depend on the optimisation level shows in the presets' builds, which compile the
  # same batches of sources: the product's programs prove it (ccache only speeds it up).
  plain_build() {
    cmake -S . -B build/plain-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSSD_CCACHE=ON >/dev/null
    cmake --build build/plain-release -j "$(nproc)" --target ssdfield ssdfile ssdservice ssdlab
    build/plain-release/ssdfield -v >/dev/null
  }
  step "plain Release: programs" plain_build
  step_result "plain Release: programs" "ssdfield, ssdfile, ssdservice, ssdlab"
fi
if [ "$fuzz" -eq 1 ]; then
  fuzz_log=build/results/fuzz.log
  fuzz_ci() {
    scripts/fuzz.sh --ci 2>&1 | tee "$fuzz_log"
    return "${PIPESTATUS[0]}"
  }
  step "fuzz: fixed runs" fuzz_ci
  targets=$(scripts/fuzz.sh --list | wc -l)
  ran=$(grep -c '^[a-z0-9_]*: [0-9][0-9]* executions' "$fuzz_log" || true)
  if [ "$ran" -ne "$targets" ]; then
    ssd_fail_step "fuzz: fixed runs" "$ran of $targets targets reported their runs"
  fi
  step_result "fuzz: fixed runs" "$ran targets"
fi

if [ "$ssd_steps_owner" -eq 1 ]; then steps_table; fi
