#!/usr/bin/env bash
# Probes the built programs as a hostile user, file or drive would: swapped key lines, FIFOs and
# devices where files belong, escape sequences in bundle texts, endless answers, signals during
# the report's write, Windows device names as serial numbers and, when run as root, a full disk
# and a read-only report folder on small tmpfs mounts. Every case must end within its time
# limit with the expected outcome; a hang counts as a failure.
#   tests/probe/hostile_probe.sh [build folder]      (default: build/release)
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:-$root/build/release}" && pwd)
keys="$root/lab/lab.keys"
for p in ssdfield ssdfile ssdlab; do
  [ -x "$bin/$p" ] || { echo "no $bin/$p: build first" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ssd-probe.XXXXXX")
mounts=()
cleanup() {
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 2

failures=0
pass() { echo "ok    $1"; }
fail() { echo "FAIL  $1: $2"; failures=$((failures + 1)); }

# run DIR STDIN-FILE CMD...: runs CMD in DIR with a time limit; its output in out and err (in
# the probe's own folder), its status in $status.
run() {
  local dir=$1 input=$2
  shift 2
  (cd "$dir" && timeout 30 "$@" <"$input" >"$work/out" 2>"$work/err")
  status=$?
}

lab_key() { sed -n "s/^$1 *= *//p" "$keys"; }
fwb_key=$(lab_key fwb_key)

# A bundle for the lab's native drive (board N1C1T001), its product version given as JSON text.
pack() {
  local dir=$1 version=$2
  mkdir -p "$dir/m" "$dir/fwb"
  head -c 300000 /dev/zero | tr '\0' 'Z' >"$dir/m/image.bin"
  printf '{"version": "0.0.1", "files": [{"file name": "N1C1T001", "product version": %s, "file version": "F2", "lab firmware version": "N1FW0200", "image": "image.bin"}]}' \
    "$version" >"$dir/m/manifest.json"
  SSDFIELD_KEYS="$keys" "$bin/ssdfile" fwb pack "$dir/m/manifest.json" -o "$dir/fwb/lab.fwb" \
    --lab-image >/dev/null
}

no_key_in() {  # no 8 hexadecimal digits of the bundle key in the file, in any letter case
  local i
  for ((i = 0; i + 8 <= ${#fwb_key}; i += 8)); do
    grep -qi "${fwb_key:i:8}" "$1" && return 1
  done
  return 0
}

# --- Swapped key lines ------------------------------------------------------------------------
d=$work/swapped && mkdir -p "$d"
sed "s/^fwb_key *= *\(.*\)$/\1 = fwb_key/" "$keys" >"$d/swapped.keys"
pack "$d" '"P2.0.0"'
run "$d" /dev/null env SSDFIELD_KEYS="$d/swapped.keys" "$bin/ssdfile" fwb show fwb/lab.fwb
if [ "$status" -eq 1 ] && grep -q "swapped.keys line" err && no_key_in err; then
  pass "swapped key line: ssdfile names the line, not the key"
else
  fail "swapped key line (ssdfile)" "status $status: $(head -c 300 err)"
fi
run "$d" /dev/null env SSDFIELD_KEYS="$d/swapped.keys" "$bin/ssdfield" /dev/nosuchdevice upgrade
if grep -q "swapped.keys line" err && no_key_in err && no_key_in out; then
  pass "swapped key line: ssdfield names the line, not the key"
else
  fail "swapped key line (ssdfield)" "status $status: $(head -c 300 err)"
fi

# --- FIFOs and devices where files belong ----------------------------------------------------
d=$work/fifo && mkdir -p "$d"
mkfifo "$d/keys.fifo" "$d/report.vda" "$d/scenario.json"
pack "$d" '"P2.0.0"'
check_refused() {  # NAME: the run ended at once with a message that names no regular file
  if [ "$status" -ne 124 ] && grep -q "is not a regular file" err; then
    pass "$1"
  else
    fail "$1" "status $status: $(head -c 300 err)"
  fi
}
run "$d" /dev/null env SSDFIELD_KEYS="$d/keys.fifo" "$bin/ssdfile" fwb show fwb/lab.fwb
check_refused "a FIFO as the key settings file"
run "$d" /dev/null env SSDFIELD_KEYS=/dev/zero "$bin/ssdfile" fwb show fwb/lab.fwb
check_refused "/dev/zero as the key settings file"
run "$d" /dev/null env SSDFIELD_KEYS="$keys" "$bin/ssdfile" vda show report.vda
check_refused "a FIFO given to ssdfile vda show"
run "$d" /dev/null "$bin/ssdlab" --scenario-file scenario.json /dev/nvme0 analysis
check_refused "a FIFO as the scenario file"
mkfifo "$d/error.txt"
echo yes >"$d/yes"
run "$d" "$d/yes" "$bin/ssdlab" --scenario nvme-refuses-segment /dev/nvme0 upgrade
if [ "$status" -ne 124 ] && grep -q "could not be written to error.txt" err &&
  grep -q "kind: report_device_error" err; then
  pass "a FIFO as error.txt: the record goes to the error stream"
else
  fail "a FIFO as error.txt" "status $status: $(head -c 300 err)"
fi

# --- Escape sequences and endless answers ---------------------------------------------------
d=$work/escapes && mkdir -p "$d"
pack "$d" '"P\u001b[A\u001b[K"'
run "$d" "$d/../fifo/yes" "$bin/ssdlab" --scenario nvme /dev/nvme0 upgrade
if [ "$status" -eq 0 ] && grep -qF 'Upgrade Product Version:P\x1b[A\x1b[K' out &&
  ! grep -q $'\x1b' out err; then
  pass "escape sequences in a bundle's product version are shown escaped"
else
  fail "escape sequences" "status $status: $(head -c 300 out | cat -v)"
fi
{
  printf yes
  head -c 20000000 /dev/zero | tr '\0' ' '
} >"$d/endless"
run "$d" "$d/endless" "$bin/ssdlab" --scenario nvme /dev/nvme0 upgrade
if [ "$status" -eq 0 ] && [ "$(tail -c 16 out)" = "invalid command" ]; then
  pass "an endless answer without a line end is no answer"
else
  fail "endless answer" "status $status: $(tail -c 200 out)"
fi

# --- Signals while the report is written -----------------------------------------------------
d=$work/signals && mkdir -p "$d"
left=0
runs=${PROBE_SIGNAL_RUNS:-120}
for i in $(seq "$runs"); do
  sig=INT
  [ $((i % 2)) -eq 0 ] && sig=TERM
  # The analysis of the large drive takes tens of milliseconds, most of it writing the
  # report: the signal is sent at spread-out moments across it.
  (cd "$d" && timeout -s "$sig" "0.0$((i % 9 + 1))" "$bin/ssdlab" --scenario large /dev/nvme0 \
    analysis >/dev/null 2>&1 </dev/null)
  left=$(find "$d" -name '.ssdfield-*.tmp' | wc -l)
  [ "$left" -eq 0 ] || break
done
if [ "$left" -eq 0 ]; then
  pass "SIGINT and SIGTERM during $runs analyses leave no temporary file"
else
  fail "signals during the report's write" "$(find "$d" -name '.ssdfield-*.tmp')"
fi

# --- Serial numbers that Windows reserves ----------------------------------------------------
d=$work/windows && mkdir -p "$d"
for serial in CON 'a<b>c:d|e?f*g.'; do
  sed "s/\"serial\": \"N1LAB0000000000001\"/\"serial\": \"$serial\"/" \
    "$root/lab/scenarios/nvme.json" >"$d/s.json"
  rm -rf "$d/analysis"
  run "$d" /dev/null "$bin/ssdlab" --scenario-file s.json --os windows 1 analysis
  name=$(find "$d/analysis" -name '*.vda' -printf '%f\n' 2>/dev/null)
  case "$name" in
    _CON.vda | a_b_c_d_e_f_g_.vda) pass "serial '$serial' on Windows gives $name" ;;
    *) fail "serial '$serial' on Windows" "report '$name': $(head -c 200 out err)" ;;
  esac
done

# --- A full disk and a read-only report folder (root only) ----------------------------------
if [ "$(id -u)" -eq 0 ] && mkdir -p "$work/full" "$work/ro" &&
  mount -t tmpfs -o size=2m tmpfs "$work/full" 2>/dev/null; then
  mounts+=("$work/full")
  d=$work/full
  pack "$d" '"P2.0.0"'
  dd if=/dev/zero of="$d/fill" bs=4k 2>/dev/null
  run "$d" "$work/fifo/yes" "$bin/ssdlab" --scenario nvme-refuses-segment /dev/nvme0 upgrade
  if grep -q "could not be written to error.txt" err && grep -q "No space left" err &&
    grep -q "where: firmware download" err; then
    pass "a full disk: the failure record goes to the error stream"
  else
    fail "full disk, error.txt" "status $status: $(head -c 300 err)"
  fi
  rm -f "$d/error.txt"
  run "$d" /dev/null "$bin/ssdlab" --scenario nvme /dev/nvme0 analysis
  if [ "$(cat out)" = "Analysis fail" ] && grep -q "No space left" err &&
    [ -z "$(find "$d" -name '.ssdfield-*.tmp')" ]; then
    pass "a full disk: the analysis says why, and leaves no temporary file"
  else
    fail "full disk, analysis" "$(head -c 200 out) / $(head -c 300 err)"
  fi
  if mount -t tmpfs -o ro,size=64k tmpfs "$work/ro" 2>/dev/null; then
    mounts+=("$work/ro")
    run "$work/ro" /dev/null "$bin/ssdlab" --scenario nvme /dev/nvme0 analysis
    if [ "$(cat out)" = "Analysis fail" ] && grep -q "Read-only file system" err; then
      pass "a read-only report folder: Analysis fail, and the error stream says why"
    else
      fail "read-only report folder" "$(head -c 200 out) / $(head -c 300 err)"
    fi
  fi
else
  echo "skip  a full disk and a read-only folder (needs root and tmpfs mounts)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures probe case(s) failed"
  exit 1
fi
echo "every probe case passed"
