#!/usr/bin/env bash
# Proves that every drive-side refusal rule of the lab is caught by some test. Builds the lab
# without each rule of lab/firmware/refusal_rules.hpp in turn (SSD_LAB_DROP_RULE) in
# build/mutate, runs the unit and integration tests (and the end-to-end tests when those
# pass), and prints a table of the rules and the tests that failed without them. A run of the
# whole lab first checks that the same tests pass. Exits 1 when a rule goes unnoticed.
#
#   scripts/mutate_lab.sh            every rule
#   scripts/mutate_lab.sh 3 7        only rules 3 and 7
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build/mutate
rules_file=lab/firmware/refusal_rules.hpp
declare -A name
while read -r rule number; do
    name[$number]=$rule
done < <(sed -nE 's/^ +([a-z_]+) = ([0-9]+),.*/\1 \2/p' "$rules_file")
last=$(sed -nE 's/^ +last = ([a-z_]+),.*/\1/p' "$rules_file")
rules=("$@")
if [ ${#rules[@]} -eq 0 ]; then
    for n in "${!name[@]}"; do
        [ "$n" -gt 0 ] && rules+=("$n")
    done
    mapfile -t rules < <(printf '%s\n' "${rules[@]}" | sort -n)
fi
[ -n "$last" ] || { echo "mutate_lab: no rule table in $rules_file" >&2; exit 2; }

# The failing tests of one build, one name a line; the run's output is kept in $dir/last.log.
failures() {
    local out=$dir/last.log
    : >"$out"
    for suite in "$@"; do
        "$dir/$suite" --gtest_brief=1 >>"$out" 2>&1 || true
    done
    sed -nE 's/^\[  FAILED  \] ([A-Za-z0-9_/.]+).*/\1/p' "$out" | sort -u
}

build() {
    cmake --preset release -B "$dir" -DSSD_KERNEL_LAB=OFF -DSSD_BUILD_BENCH=OFF \
        -DSSD_LAB_DROP_RULE="$1" >/dev/null
    cmake --build "$dir" >"$dir/build.log" 2>&1 || { cat "$dir/build.log" >&2; exit 2; }
}

echo "== the whole lab"
build 0
base=$(failures ssd_unit_tests ssd_integration_tests ssd_e2e_tests)
if [ -n "$base" ]; then
    echo "mutate_lab: tests fail with every rule in place:" >&2
    echo "$base" >&2
    exit 2
fi

missed=0
table=$(printf '| %-3s | %-22s | %-6s | %s |\n|---|---|---|---|\n' rule name failed "tests that failed (first three)")
for n in "${rules[@]}"; do
    rule=${name[$n]:-}
    [ -n "$rule" ] || { echo "mutate_lab: no rule $n" >&2; exit 2; }
    echo "== without rule $n ($rule)"
    build "$n"
    failed=$(failures ssd_unit_tests ssd_integration_tests)
    [ -n "$failed" ] || failed=$(failures ssd_e2e_tests)
    count=$(printf '%s' "$failed" | grep -c . || true)
    first=$(printf '%s\n' "$failed" | head -3 | paste -sd ' ' -)
    [ "$count" -gt 0 ] || { missed=$((missed + 1)); first="NONE: the rule goes unnoticed"; }
    table+=$(printf '\n| %-3s | %-22s | %-6s | %s |' "$n" "$rule" "$count" "$first")
done

# Leave build/mutate as an ordinary build.
build 0
echo
echo "$table"
echo
if [ "$missed" -gt 0 ]; then
    echo "mutate_lab: $missed rule(s) went unnoticed" >&2
    exit 1
fi
echo "mutate_lab: every rule is caught by at least one test"
