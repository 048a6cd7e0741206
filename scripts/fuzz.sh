#!/usr/bin/env bash
# The libFuzzer targets (fuzz/*_fuzz.cpp), built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer (the `sanitize` preset in build/sanitize, whose tests are the
# sanitized suite that scripts/test.sh --asan runs).
#   scripts/fuzz.sh --list             the targets' names
#   scripts/fuzz.sh TARGET SECONDS     runs one target for SECONDS, resuming its corpus
#                                      (build/sanitize/corpus/TARGET, seeded from fuzz/corpus/TARGET)
#   scripts/fuzz.sh --ci               every target for its fixed number of runs from the seeds
#                                      alone (about a minute in all): what CI runs
# SSD_FUZZ_BUILT=1 skips the build, for runs side by side after one has built.
# Each target runs under its own limits: the largest input, the largest single allocation
# (-malloc_limit_mb, what the parser's stated bounds allow), the process's memory and the time
# one input may take. A finding (a crash, a broken promise, an allocation past the limit, a
# leak, a hang) exits non-zero; the input is kept in build/sanitize/findings/TARGET/ and printed in
# base64, so a CI log holds it too.
set -euo pipefail
cd "$(dirname "$0")/.."

targets() {
  for f in fuzz/*_fuzz.cpp; do
    f=${f#fuzz/}
    echo "${f%_fuzz.cpp}"
  done
}

# max_len malloc_limit_mb ci_runs per target. The allocation limits follow the bounds the
# parsers state: the reply targets may read a P/E table of 16 Mi blocks (32 MiB), whose record
# text in the report takes up to 7 bytes a count (112 MiB); a bundle's image is refused past
# 1 MiB in the target.
limits() {
  case "$1" in
    bundle) echo 16384 64 20000 ;;
    report) echo 100000 64 1000 ;;
    keys) echo 4096 16 40000 ;;
    nvme_replies) echo 8192 128 600 ;;
    sata_replies) echo 8192 128 600 ;;
    asm236x_answers) echo 4096 16 50000 ;;
    sat_answers) echo 4096 16 50000 ;;
    cypress_answers) echo 4096 16 50000 ;;
    scenario) echo 16384 64 10000 ;;
    service_replies) echo 8192 128 600 ;;
    *) echo "no limits set for fuzz target $1 (scripts/fuzz.sh)" >&2; exit 2 ;;
  esac
}

usage() {
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
}

build() {
  # Set when another run has just built: two builds of one tree at once trip over each other.
  if [ -n "${SSD_FUZZ_BUILT:-}" ]; then return; fi
  scripts/setup.sh --fuzz
  cmake --preset sanitize >/dev/null
  local names=()
  for t in $(targets); do names+=("fuzz_$t"); done
  cmake --build --preset sanitize -j "$(nproc)" --target "${names[@]}" >/dev/null
}

# run TARGET OUT_CORPUS -- extra libFuzzer options...
run() {
  local target=$1 corpus=$2
  shift 2
  local max_len malloc_mb ci_runs
  read -r max_len malloc_mb ci_runs < <(limits "$target")
  local findings=build/sanitize/findings/$target
  mkdir -p "$corpus" "$findings"
  local options=(-max_len="$max_len" -malloc_limit_mb="$malloc_mb" -rss_limit_mb=2048
                 -timeout=20 -print_final_stats=1 -artifact_prefix="$findings/")
  if [ -f "fuzz/dict/$target.dict" ]; then options+=(-dict="fuzz/dict/$target.dict"); fi
  local log=build/sanitize/$target.log
  local status=0
  "build/sanitize/fuzz_$target" "${options[@]}" "$@" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1 ||
    status=$?
  local runs rate
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  echo "$target: ${runs:-?} executions, ${rate:-?} per second"
  if [ "$status" -ne 0 ]; then
    grep -E 'FINDING|ERROR|SUMMARY|==[0-9]+==' "$log" | head -20 || true
    for input in "$findings"/*; do
      [ -f "$input" ] || continue
      echo "input kept in $input (base64):"
      base64 -w0 "$input"
      echo
    done
    echo "$target: FINDING (log in $log)"
    return 1
  fi
}

case "${1:-}" in
  --list)
    targets
    ;;
  --ci)
    build
    failed=0
    for t in $(targets); do
      read -r _ _ ci_runs < <(limits "$t")
      tmp=$(mktemp -d)
      run "$t" "$tmp" -runs="$ci_runs" -seed=1 || failed=1
      rm -rf "$tmp"
    done
    exit "$failed"
    ;;
  "" | -h | --help)
    usage
    ;;
  *)
    target=$1
    seconds=${2:-}
    if ! targets | grep -qx "$target"; then
      echo "unknown fuzz target '$target'; the targets are:" >&2
      targets >&2
      exit 2
    fi
    case "$seconds" in
      '' | *[!0-9]*) usage ;;
    esac
    build
    run "$target" "build/sanitize/corpus/$target" -max_total_time="$seconds"
    ;;
esac
