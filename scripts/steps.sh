# Sourced by scripts/test.sh and .ci/run: each step timed, its result kept, and one table of
# them printed at the end (and at a failure), so that every log shows where the time went.
#   step NAME COMMAND...         runs COMMAND as the step NAME; a failure prints the table and
#                                ends the run with COMMAND's status
#   step_result NAME TEXT        what the step NAME yielded (tests passed, programs built)
#   ctest_step NAME PRESET ARGS  runs a ctest preset as a step, its result the counts of the
#                                tests passed, failed and skipped; in CI (CI set) a suite that
#                                ran no test or skipped one fails
#   steps_require NAME...        fails, naming them, when one of these steps has no result
#   steps_table                  prints the table
# The steps of a run that calls another script (.ci/run calls scripts/test.sh) go into one
# file, SSD_STEPS_FILE, set by the outermost script; only that script prints the table at its end.

if [ -z "${SSD_STEPS_FILE:-}" ]; then
  SSD_STEPS_FILE=$(mktemp "${TMPDIR:-/tmp}/ssd-steps.XXXXXX")
  export SSD_STEPS_FILE
  ssd_steps_owner=1
  trap 'rm -f "$SSD_STEPS_FILE"' EXIT
  SSD_STEPS_STARTED=$(date +%s)
  export SSD_STEPS_STARTED
else
  ssd_steps_owner=0
fi

ssd_duration() {
  printf '%d:%02d' $(($1 / 60)) $(($1 % 60))
}

steps_table() {
  local total=$(($(date +%s) - SSD_STEPS_STARTED))
  echo
  echo "== steps (wall time) =="
  awk -F'\t' '
    $1 == "step" { n++; name[n] = $2; secs[n] = $3; status[n] = $4 }
    $1 == "result" { results[$2] = (results[$2] == "" ? "" : results[$2] "; ") $3 }
    END {
      for (i = 1; i <= n; i++) {
        r = results[name[i]]
        if (status[i] != 0) r = "FAILED (status " status[i] ")" (r == "" ? "" : "; " r)
        printf "%-34s %7s  %s\n", name[i], sprintf("%d:%02d", secs[i] / 60, secs[i] % 60), r
      }
    }' "$SSD_STEPS_FILE"
  printf '%-34s %7s\n' "total" "$(ssd_duration "$total")"
  if command -v ccache >/dev/null; then
    ccache --print-stats 2>/dev/null |
      awk -F'\t' '$1 ~ /^(direct_cache_hit|preprocessed_cache_hit)$/ { h += $2 }
                  $1 == "cache_miss" { m += $2 }
                  END { printf "compiles: %d from ccache, %d compiled\n", h, m }'
  fi
}

step() {
  local name=$1
  shift
  local t0 status=0
  t0=$(date +%s)
  echo "== step: $name"
  "$@" || status=$?
  printf 'step\t%s\t%d\t%d\n' "$name" $(($(date +%s) - t0)) "$status" >>"$SSD_STEPS_FILE"
  if [ "$status" -ne 0 ]; then
    echo "step '$name' failed (status $status)" >&2
    steps_table >&2
    exit "$status"
  fi
}

step_result() {
  printf 'result\t%s\t%s\n' "$1" "$2" >>"$SSD_STEPS_FILE"
}

ssd_fail_step() {
  local name=$1
  shift
  echo "step '$name': $*" >&2
  step_result "$name" "FAILED: $*"
  steps_table >&2
  exit 1
}

ctest_step() {
  local name=$1 preset=$2
  shift 2
  local junit
  junit="$(pwd)/build/results/$preset-$(echo "$name" | tr -c 'a-zA-Z0-9\n' '-').xml"
  mkdir -p "$(dirname "$junit")"
  rm -f "$junit"
  step "$name" ctest --preset "$preset" --output-junit "$junit" "$@"
  if [ ! -f "$junit" ]; then
    ssd_fail_step "$name" "ctest wrote no results ($junit)"
  fi
  local line tests failures skipped
  line=$(tr '\n\t' '  ' <"$junit" | grep -m1 -o '<testsuite [^>]*>')
  tests=$(sed -n 's/.* tests="\([0-9]*\)".*/\1/p' <<<"$line")
  failures=$(sed -n 's/.* failures="\([0-9]*\)".*/\1/p' <<<"$line")
  skipped=$(sed -n 's/.* skipped="\([0-9]*\)".*/\1/p' <<<"$line")
  if [ -z "$tests" ] || [ -z "$failures" ] || [ -z "$skipped" ]; then
    ssd_fail_step "$name" "no test counts in $junit"
  fi
  step_result "$name" "$((tests - failures - skipped)) passed, $failures failed, $skipped skipped"
  if [ "$tests" -eq 0 ]; then
    ssd_fail_step "$name" "ran no test"
  fi
  if [ -n "${CI:-}" ] && [ "$skipped" -ne 0 ]; then
    ssd_fail_step "$name" "$skipped test(s) skipped in CI: $(tr '\n\t' '  ' <"$junit" |
      grep -o '<testcase name="[^"]*"[^>]*status="\(notrun\|skipped\|disabled\)"' |
      sed 's/<testcase name="\([^"]*\)".*/\1/' | tr '\n' ' ')"
  fi
}

# The number of tests a ctest_step passed, from its result.
step_passed() {
  awk -F'\t' -v n="$1" '$1 == "result" && $2 == n { split($3, a, " "); p = a[1] } END { print p }' \
    "$SSD_STEPS_FILE"
}

steps_require() {
  local missing=()
  local name
  for name in "$@"; do
    if ! awk -F'\t' -v n="$name" '$1 == "result" && $2 == n && $3 !~ /^FAILED/ { found = 1 }
                                  END { exit !found }' "$SSD_STEPS_FILE"; then
      missing+=("'$name'")
    fi
  done
  if [ ${#missing[@]} -ne 0 ]; then
    echo "no result from step(s) ${missing[*]}: a check did not run" >&2
    steps_table >&2
    exit 1
  fi
}
