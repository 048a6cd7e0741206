#!/usr/bin/env bash
# Cuts the lab drive's power (or kills the host) right after every request of an upgrade, on
# every bus, path and system, runs the recovery route after each cut and checks that nothing
# the drive knew about itself was lost. Prints one table row per configuration: the cuts, how
# many the rerun of upgrade recovered, how many went through the service images, how many lost
# something, and the time. CI runs the same sweep at the upgrade's step boundaries only
# (PowerCutSweep in the integration tests).
#
#   scripts/powercut.sh                 every configuration
#   scripts/powercut.sh 'ASM236X*'      the configurations whose name matches (a gtest pattern
#                                       over BUS_PATH_SYSTEM_CUT, e.g. 'NVMe_extended_keep_*')
set -euo pipefail
cd "$(dirname "$0")/.."

pattern=${1:-*}
cmake --preset release >/dev/null
cmake --build --preset release --target ssd_integration_tests >/dev/null
echo "| configuration | cuts | recovered by rerun | recovered through service mode | lost | time |"
echo "|---|---|---|---|---|---|"
status=0
SSDFIELD_POWERCUT_EVERY_K=1 build/release/ssd_integration_tests \
    --gtest_filter="Configurations/PowerCutSweep.NothingIsLostAtAnyCut/${pattern}" \
    >build/release/powercut.log 2>&1 || status=$?
grep -E '^\| ' build/release/powercut.log || true
if [ "$status" -ne 0 ]; then
    echo "powercut: cuts that lost something (build/release/powercut.log):" >&2
    grep -E '^k=' build/release/powercut.log | head -50 >&2 || true
fi
exit "$status"
