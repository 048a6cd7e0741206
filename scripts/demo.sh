#!/usr/bin/env bash
# The main job: builds the tools, runs an analysis of the default virtual drive in a scratch
# working folder and shows the report it wrote.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target ssdfield ssdlab ssdfile
bin=$root/build/release

work=$(mktemp -d "${TMPDIR:-/tmp}/ssdfield-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

set -x
"$bin/ssdlab" --list
"$bin/ssdlab" -v
"$bin/ssdlab" /dev/nvme0 analysis
{ set +x; } 2>/dev/null
report=$(find analysis -name '*.vda' | head -n 1)
if [ -z "$report" ]; then
  echo "no report was written" >&2
  exit 1
fi
set -x
# ssdlab uses the lab's published keys; ssdfile reads the report with the same ones.
SSDFIELD_KEYS=$root/lab/lab.keys "$bin/ssdfile" vda show "$report"
