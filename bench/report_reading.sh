#!/usr/bin/env bash
# Whole-program cost of reading reports as a person and as a fleet:
#   - ssdfile vda summary over 1,000 reports of the `nvme` scenario, each in a dated folder of
#     a site of its own: wall time, median of RUNS runs. Budget: 2 s.
#   - ssdfile vda html of the `large` scenario's report (262,144 P/E counts, 4,094 bad blocks,
#     a full event log, a 1 MiB panic log): the page's size (budget 2 MB) and the time to write
#     it.
#   - that page rendered by headless Chromium (screenshot of the first 1100x1600 pixels): the
#     run's wall time less that of a page with one line of text, median of RUNS runs. Budget:
#     1 s. Skipped when chromium is missing (scripts/setup.sh --page).
#   bench/report_reading.sh [build folder]   (default: build/release; RUNS=5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build/release}" && pwd)
runs=${RUNS:-5}
for p in ssdlab ssdfile; do
  if [ ! -x "$bin/$p" ]; then
    echo "no $bin/$p: build it first (cmake --build --preset release --target ssdlab ssdfile)" >&2
    exit 2
  fi
done
export SSDFIELD_KEYS="$root/lab/lab.keys"
work=$(mktemp -d "${TMPDIR:-/tmp}/ssd-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

now_ms() { date +%s%3N; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ok=1

# The fleet: one nvme report copied into 1,000 sites.
mkdir one && (cd one && "$bin/ssdlab" --scenario nvme /dev/nvme0 analysis >/dev/null)
report=$(find one -name '*.vda' | head -n 1)
for i in $(seq -w 1 1000); do
  mkdir -p "fleet/site-$i/analysis/VDA-2026-01-01"
  cp "$report" "fleet/site-$i/analysis/VDA-2026-01-01/N1LAB$i.vda"
done
times=()
for _ in $(seq "$runs"); do
  start=$(now_ms)
  "$bin/ssdfile" vda summary fleet >summary.txt
  times+=($(($(now_ms) - start)))
done
rows=$(($(wc -l <summary.txt) - 1))
summary_ms=$(median "${times[@]}")
echo "vda summary of $rows reports: median $summary_ms ms over $runs runs (budget 2000 ms)"
[ "$rows" -eq 1000 ] || { echo "expected 1000 rows" >&2; ok=0; }
[ "$summary_ms" -lt 2000 ] || ok=0

# The page of the large drive.
mkdir large && (cd large && "$bin/ssdlab" --scenario large /dev/nvme0 analysis >/dev/null)
report=$(find large -name '*.vda' | head -n 1)
start=$(now_ms)
"$bin/ssdfile" vda html "$report" -o large.html >/dev/null
html_ms=$(($(now_ms) - start))
size=$(stat -c %s large.html)
echo "vda html of the large scenario: $size bytes (budget 2000000), written in $html_ms ms"
[ "$size" -lt 2000000 ] || ok=0

if command -v chromium >/dev/null; then
  echo '<!DOCTYPE html><title>x</title><p>x' >empty.html
  render() {
    chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --no-first-run \
      --disable-background-networking --disable-component-update --disable-sync \
      --user-data-dir="$work/profile" --window-size=1100,1600 --screenshot="$work/shot.png" \
      "file://$work/$1" >/dev/null 2>&1
  }
  render empty.html # the profile is made once, outside the timing
  diffs=()
  for _ in $(seq "$runs"); do
    start=$(now_ms); render empty.html; empty=$(($(now_ms) - start))
    start=$(now_ms); render large.html; page=$(($(now_ms) - start))
    diffs+=($((page - empty)))
  done
  render_ms=$(median "${diffs[@]}")
  echo "chromium renders the large page in $render_ms ms more than an empty one (median, budget 1000 ms)"
  [ "$render_ms" -lt 1000 ] || ok=0
else
  echo "chromium is missing: the rendering time is not measured (scripts/setup.sh --page)"
fi

if [ "$ok" -eq 1 ]; then echo "within budget"; else echo "OVER BUDGET"; exit 1; fi
