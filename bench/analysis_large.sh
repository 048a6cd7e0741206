#!/usr/bin/env bash
# Whole-program cost of an analysis of a large virtual drive: `large` (NVMe family) or
# `sata-large` (SATA family), each with 262,144 blocks of P/E counts, 4,094 bad blocks, a full
# event log and a 1 MiB panic log:
#   - processor time outside the lab's own work: ssdlab --cpu-report meters the lab (building the
#     scenario and its drives, every call into the lab's kernel, saving state); the rest of the
#     process's processor time, start-up included, is the tool's. Budget: 50 ms.
#   - peak memory of the whole process (lab included), from /usr/bin/time. Budget: 64 MiB.
# Runs RUNS times (default 7) and reports the median and the worst run.
#   bench/analysis_large.sh [build folder] [scenario]   (defaults: build/release, large)
#   bench/analysis_large.sh build/release sata-large
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build/release}" && pwd)
scenario=${2:-large}
case "$scenario" in
  large) device=/dev/nvme0 ;;
  sata-large) device=/dev/sdb ;;
  *) echo "unknown scenario $scenario (large or sata-large)" >&2; exit 2 ;;
esac
runs=${RUNS:-7}
tool_budget_ms=50
rss_budget_kib=$((64 * 1024))

if [ ! -x "$bin/ssdlab" ]; then
  echo "no $bin/ssdlab: build it first (cmake --build --preset release --target ssdlab)" >&2
  exit 2
fi
if [ ! -x /usr/bin/time ]; then
  echo "/usr/bin/time is missing (Debian package: time)" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ssd-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

tool=() rss=() lab=() total=()
for i in $(seq "$runs"); do
  rm -rf analysis
  SSDFIELD_KEYS= /usr/bin/time -f "%M" -o time.txt \
    "$bin/ssdlab" --cpu-report --scenario "$scenario" "$device" analysis >out.txt 2>err.txt
  if ! grep -q 'The data has saved in "analysis" folder' out.txt; then
    echo "run $i did not finish the analysis:" >&2
    cat out.txt err.txt >&2
    exit 1
  fi
  line=$(grep '^ssdlab cpu:' err.txt)
  field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<"$line"; }
  tool+=("$(field tool_ms)")
  total+=("$(field total_ms)")
  lab+=("$(awk -v a="$(field lab_setup_ms)" -v b="$(field lab_kernel_ms)" \
              -v c="$(field lab_state_ms)" 'BEGIN { printf "%.3f", a + b + c }')")
  rss+=("$(tail -n 1 time.txt)")
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
worst() { printf '%s\n' "$@" | sort -g | tail -n 1; }

report_size=$(find analysis -name '*.vda' -printf '%s\n' | head -n 1)
echo "analysis of the $scenario scenario, $runs runs (report: $report_size bytes)"
printf '  processor time, whole process: median %s ms\n' "$(median "${total[@]}")"
printf '  processor time, lab:           median %s ms\n' "$(median "${lab[@]}")"
printf '  processor time, tool:          median %s ms, worst %s ms (budget %s ms)\n' \
  "$(median "${tool[@]}")" "$(worst "${tool[@]}")" "$tool_budget_ms"
printf '  peak memory, whole process:    median %s KiB, worst %s KiB (budget %s KiB)\n' \
  "$(median "${rss[@]}")" "$(worst "${rss[@]}")" "$rss_budget_kib"

ok=1
awk -v t="$(median "${tool[@]}")" -v b="$tool_budget_ms" 'BEGIN { exit !(t < b) }' || ok=0
[ "$(worst "${rss[@]}")" -lt "$rss_budget_kib" ] || ok=0
if [ "$ok" -eq 1 ]; then echo "within budget"; else echo "OVER BUDGET"; exit 1; fi
