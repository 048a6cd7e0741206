#!/usr/bin/env bash
# The Windows programs run under Wine (headless, in a fresh prefix of their own):
#   - ssdfield.exe's version text, and its failure table against what Wine's storage stack
#     answers (Wine opens no disk for the storage controls; every case must end in its
#     message and status, never a crash);
#   - the whole Windows test suite, ssd_tests.exe;
#   - ssdlab.exe --os windows: an analysis and an upgrade rehearsal, whose report deciphers to
#     the same document as the Linux build's for the same scenario (clock fields masked).
#   scripts/wine_check.sh [windows build folder] [linux build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
win=$(realpath "${1:-build/windows}")
lin=$(realpath "${2:-build/release}")

wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/ssd-wine.XXXXXX")
work=$(mktemp -d "${TMPDIR:-/tmp}/ssd-wine-work.XXXXXX")
export WINEPREFIX
# No debug chatter, no display, no offer to install Mono or Gecko.
export WINEDEBUG=-all DISPLAY= WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX" "$work"
}
trap cleanup EXIT
"$wine" wineboot --init >/dev/null 2>&1

failures=0
fail() {
  echo "wine check FAILED: $*" >&2
  failures=$((failures + 1))
}
ok() { echo "wine check: $*"; }

# run NAME EXPECTED_STATUS EXPECTED_STDOUT -- PROGRAM ARGS...: the exact bytes of standard
# output (CRLF line ends, as a Windows console program writes them) and the exit status.
run() {
  local name=$1 want_status=$2 want_out=$3
  shift 4
  local status=0
  (cd "$work" && "$wine" "$@" >"$work/stdout" 2>"$work/stderr" </dev/null) || status=$?
  local out
  out=$(od -An -c "$work/stdout" | tr -s ' \n' ' ')
  local want
  want=$(printf '%b' "$want_out" | od -An -c | tr -s ' \n' ' ')
  if [ "$status" -ne "$want_status" ]; then
    fail "$name: status $status, expected $want_status ($(head -c 300 "$work/stderr"))"
  elif [ "$out" != "$want" ]; then
    fail "$name: printed [$out], expected [$want]"
  else
    ok "$name"
  fi
}

ssdfield="$win/ssdfield.exe"
# The keys a command needs are checked before the drive is looked for: the lab's keys, named as
# Wine shows the build machine's / (drive Z:).
export SSDFIELD_KEYS="Z:$root/lab/lab.keys"
device_message='error: device not support or device not found!\r\n'
run "ssdfield.exe -v" 0 '1.1.2.2 Windows\r\n' -- "$ssdfield" -v
run "ssdfield.exe 7 analysis (no such disk)" 0 "$device_message" -- "$ssdfield" 7 analysis
run "ssdfield.exe 7 upgrade (no such disk)" 0 "$device_message" -- "$ssdfield" 7 upgrade
run "ssdfield.exe 7 Upgrade (missing drive before the unknown word)" 0 "$device_message" -- \
  "$ssdfield" 7 Upgrade
run "ssdfield.exe x analysis (not a number)" 0 "$device_message" -- "$ssdfield" x analysis
# Wine opens \\.\PHYSICALDRIVE0 but answers none of the storage controls: the failed adapter
# query makes the bus "Unknown", which the transport layer refuses as unsupported. That is a
# session failure of another kind than "not found": its message on the error stream, status 1.
for cmd in analysis upgrade; do
  run "ssdfield.exe 0 $cmd (Wine's disk, storage controls refused)" 1 '' -- "$ssdfield" 0 "$cmd"
  if ! tr -d '\r' <"$work/stderr" | grep -qx 'Tool report error(unsupported driver(Unknown))'; then
    fail "ssdfield.exe 0 $cmd: error stream [$(head -c 300 "$work/stderr")]"
  fi
done
# An argument error is the parser's usage message and status, not a crash.
status=0
(cd "$work" && "$wine" "$ssdfield" 7 >/dev/null 2>"$work/stderr" </dev/null) || status=$?
if [ "$status" -eq 0 ] || [ "$status" -gt 255 ] || ! grep -q Usage "$work/stderr"; then
  fail "ssdfield.exe 7 (missing argument): status $status, $(head -c 300 "$work/stderr")"
else
  ok "ssdfield.exe 7 (missing argument): usage, status $status"
fi

unset SSDFIELD_KEYS

# The Windows test suite. Its program tests start ssdfield.exe, ssdlab.exe and ssdfile.exe
# from the build folder.
if (cd "$work" && "$wine" "$win/ssd_tests.exe" --gtest_brief=1 </dev/null >"$work/tests.log" 2>&1); then
  ok "ssd_tests.exe: $(grep -a -o '\[  PASSED  \] [0-9]* tests' "$work/tests.log" | tail -n 1)"
else
  # The failed tests by name, then the first failure as GoogleTest told it (a pipe that ends
  # early must not end the script).
  tr -d '\r' <"$work/tests.log" | grep -a '^\[  FAILED  \] [A-Za-z]' | sort -u >&2 || true
  echo "first failure:" >&2
  tr -d '\r' <"$work/tests.log" | grep -a -m 1 -A 6 ': Failure$' >&2 || true
  tr -d '\r' <"$work/tests.log" | tail -n 3 >&2 || true
  fail "ssd_tests.exe: the tests above failed"
fi

# The console's Ctrl-C reaches the interrupt guard only where there is a console: Wine makes
# one when the program runs on a terminal, so this test runs again on a pseudo-terminal.
xml="$work/console.xml"
(cd "$work" && script -qec "'$wine' '$win/ssd_tests.exe' --gtest_filter='InterruptGuardWindows.*' --gtest_output=xml:'Z:$xml'" /dev/null >/dev/null 2>&1 </dev/null) || true
if [ -f "$xml" ] && grep -q 'tests="1"' "$xml" && ! grep -q 'failures="[1-9]\|result="skipped"' "$xml"; then
  ok "InterruptGuardWindows on a console: Ctrl-C taken by the guard"
else
  fail "InterruptGuardWindows on a console: $(cat "$xml" 2>/dev/null | head -c 600)"
fi

# The lab on Windows against the lab on Linux: the same scenario gives the same report.
# ssdfile (Linux) deciphers both. The host's clock shows only in the report's folder name
# (analysis/VDA-<local date>), which is left out: the documents hold the lab drives' own
# clocks, which run the same on both systems, so they are compared whole.
keys="$root/lab/lab.keys"
report_json() {  # folder -> the JSON of the one report under it
  local vda
  vda=$(find "$1/analysis" -name '*.vda' | head -n 1)
  [ -n "$vda" ] || return 1
  SSDFIELD_KEYS=$keys "$lin/ssdfile" vda show --json "$vda"
}
# The Cypress bridge has no disk number: it is named by its driver's interface path.
cypress_path='\\?\USB#VID_04B4&PID_6830#LABCY0000000002#{ae18aa60-7f6a-11d4-97dd-00010229b959}'
device_of() {  # scenario -> the device argument that names its drive on Windows
  case "$1" in cypress*) echo "$cypress_path" ;; *) echo 1 ;; esac
}
for scenario in nvme asm236x sata sata-ide cypress; do
  device=$(device_of "$scenario")
  mkdir -p "$work/lin-$scenario" "$work/win-$scenario"
  (cd "$work/lin-$scenario" && SSDFIELD_KEYS= "$lin/ssdlab" --scenario "$scenario" --os windows "$device" analysis >out.txt 2>&1) ||
    fail "Linux ssdlab --os windows $scenario analysis"
  (cd "$work/win-$scenario" && SSDFIELD_KEYS= "$wine" "$win/ssdlab.exe" --scenario "$scenario" --os windows "$device" analysis </dev/null >out.txt 2>&1) ||
    fail "ssdlab.exe --os windows $scenario analysis"
  if ! lin_doc=$(report_json "$work/lin-$scenario"); then
    fail "$scenario: the Linux build's report is missing or does not decipher"
  elif ! win_doc=$(report_json "$work/win-$scenario"); then
    fail "$scenario: ssdlab.exe's report is missing or does not decipher with the lab's vda_key: $(tr -d '\r' <"$work/win-$scenario/out.txt" | head -c 500)"
  elif [ "$lin_doc" != "$win_doc" ]; then
    diff <(echo "$lin_doc") <(echo "$win_doc") | head -n 40 >&2
    fail "$scenario: the Windows report differs from the Linux one"
  else
    ok "ssdlab.exe --os windows --scenario $scenario $device analysis: the same report as Linux's"
  fi
done

# ssdservice: its help and exit status on Windows, then each service image over the lab on
# Windows against the same run of the Linux build (both over the lab's Windows stack).
status=0
(cd "$work" && "$wine" "$win/ssdservice.exe" -h >"$work/stdout" 2>"$work/stderr" </dev/null) || status=$?
if [ "$status" -ne 0 ] || ! tr -d '\r' <"$work/stdout" | grep -q '^Exit status: 0 done'; then
  fail "ssdservice.exe -h: status $status, $(head -c 300 "$work/stdout")"
else
  ok "ssdservice.exe -h"
fi
status=0
(cd "$work" && "$wine" "$win/ssdservice.exe" 7 mode >"$work/stdout" 2>"$work/stderr" </dev/null) || status=$?
if [ "$status" -ne 1 ] || ! grep -q 'cannot be opened' "$work/stderr"; then
  fail "ssdservice.exe 7 mode (no such disk): status $status, $(head -c 300 "$work/stderr")"
else
  ok "ssdservice.exe 7 mode (no such disk): status 1"
fi
for service_run in "sata-mst mode" "sata-boot identify --json" "boot pins" "loader panic-log" \
  "sata-diag diag check --json" "sata-loader reboot"; do
  # shellcheck disable=SC2086
  set -- $service_run
  scenario=$1
  shift
  lin_out=$(cd "$work" && SSDFIELD_KEYS= "$lin/ssdlab" --scenario "$scenario" --os windows --service 1 "$@" 2>&1; echo "status $?")
  win_service() {
    (cd "$work" && SSDFIELD_KEYS= "$wine" "$win/ssdlab.exe" --scenario "$scenario" --os windows --service 1 "$@" 2>&1 </dev/null | tr -d '\r'; echo "status ${PIPESTATUS[0]}")
  }
  win_out=$(win_service "$@")
  # Wine's own server can drop a client mid-run ("wine client error: ... recvmsg"); that is no
  # answer of the program's, so the run is made once more.
  if grep -q '^wine client error:' <<<"$win_out"; then
    echo "wine note: Wine's server dropped ssdlab.exe ($service_run); running it again" >&2
    win_out=$(win_service "$@")
  fi
  if [ "$lin_out" != "$win_out" ]; then
    diff <(echo "$lin_out") <(echo "$win_out") | head -n 20 >&2
    fail "ssdlab.exe --service ($service_run) differs from the Linux build"
  else
    ok "ssdlab.exe --os windows --scenario $scenario --service 1 $*: as on Linux ($(echo "$lin_out" | tail -n 1))"
  fi
done

# Upgrade rehearsals: a bundle made by ssdfile, the answer "yes", the drive found again. The
# NVMe drive needs a restart; the SATA-family drive on an IDE port (direct ATA pass-through)
# and the one behind the Cypress bridge (overlapped CyUSB transfers) come back by themselves.
# The Cypress drive's new firmware starts from the factory table: its bundle declares the
# transition incompatible, and the extended path gives the drive back its grown bad blocks.
rehearse() {  # scenario, board configuration, new lab firmware version[, rules]
  local up="$work/upgrade-$1" status=0 rules=""
  [ -n "${4:-}" ] && rules="\"incompatilble files\": $4,"
  mkdir -p "$up/m" "$up/fwb"
  head -c 300000 /dev/zero | tr '\0' 'Z' >"$up/m/image.bin"
  cat >"$up/m/manifest.json" <<JSON
{"version": "0.0.1", "files": [{"file name": "$2", "product version": "P2.0.0",
 "file version": "F2.0.0", "lab firmware version": "$3", $rules
 "image": "image.bin"}]}
JSON
  SSDFIELD_KEYS=$keys "$lin/ssdfile" fwb pack "$up/m/manifest.json" -o "$up/fwb/lab.fwb" --lab-image >/dev/null
  local device
  device=$(device_of "$1")
  (cd "$up" && echo yes | SSDFIELD_KEYS= "$wine" "$win/ssdlab.exe" --scenario "$1" --os windows --state state.json "$device" upgrade >out.txt 2>&1) || status=$?
  if [ "$status" -ne 0 ] || ! tr -d '\r' <"$up/out.txt" | grep -q "Upgrade succeeded"; then
    fail "ssdlab.exe --os windows --scenario $1 upgrade: status $status: $(tr -d '\r' <"$up/out.txt" | tail -c 600)"
  else
    ok "ssdlab.exe --os windows --scenario $1 $device upgrade: $(tr -d '\r' <"$up/out.txt" | grep -o 'Upgrade succeeded[^\n]*' | head -n 1)"
  fi
}
rehearse nvme N1C1T001 N1FW0200
rehearse sata-ide S1C512G1 S1FW0200
rehearse cypress-moves S1C512G1 S1FW0200 '[{"from": "S1FW0000", "to": "S1FW0199"}]' 

if [ "$failures" -ne 0 ]; then
  echo "wine check: $failures check(s) failed" >&2
  exit 1
fi
echo "wine check: all passed"
