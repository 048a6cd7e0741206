#!/usr/bin/env bash
# The main job: builds the tools and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target ssdfield
set -x
./build/release/ssdfield -v
./build/release/ssdfield /dev/nosuchdevice analysis
