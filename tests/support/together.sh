#!/usr/bin/env bash
# Runs every test of a GoogleTest program at once, each in a process of its
# own: for tests that must not run beside the rest of a run, but may beside
# each other. Each test's output is shown, in the program's order, under its
# name and result; any test that failed (or printed no result) fails the run.
#   together.sh PROGRAM [FILTER]
set -uo pipefail
program=${1:?usage: together.sh PROGRAM [FILTER]}
filter=${2:-*}

# --gtest_list_tests: "Suite." lines, each followed by "  Test" lines; a
# typed or parameterised one carries a comment after "#".
tests=()
suite=""
while IFS= read -r line; do
  line=${line%%#*}
  line=${line%"${line##*[![:space:]]}"}
  if [[ $line == "  "* ]]; then
    tests+=("$suite${line#  }")
  elif [ -n "$line" ]; then
    suite=$line
  fi
done < <("$program" --gtest_list_tests --gtest_filter="$filter")
if [ ${#tests[@]} -eq 0 ]; then
  echo "together: $program has no test matching $filter" >&2
  exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
pids=()
for i in "${!tests[@]}"; do
  "$program" --gtest_filter="${tests[$i]}" > "$scratch/$i" 2>&1 &
  pids+=($!)
done
failed=()
for i in "${!tests[@]}"; do
  rc=0
  wait "${pids[$i]}" || rc=$?
  if [ $rc -ne 0 ]; then
    result="FAILED (status $rc)"
  elif grep -q '^\[  PASSED  \] 1 test\.$' "$scratch/$i"; then
    result=passed
  elif grep -q '^\[  SKIPPED \] 1 test' "$scratch/$i"; then
    result=skipped
  else
    result="FAILED (ran no test)"
  fi
  [[ $result == FAILED* ]] && failed+=("${tests[$i]}")
  echo "==== ${tests[$i]}: $result"
  cat "$scratch/$i"
done
echo "together: ${#tests[@]} tests at once, ${#failed[@]} failed"
for t in "${failed[@]}"; do echo "together: FAILED $t"; done
[ ${#failed[@]} -eq 0 ]
