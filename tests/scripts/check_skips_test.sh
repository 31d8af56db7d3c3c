#!/usr/bin/env bash
# The skip check of scripts/run-tests (scripts/check-skips) on what ctest
# prints for a tiny project of its own: two skipped tests, a disabled one
# and one that passes. A skip fails the check and is named, unless
# KELVO_ALLOWED_SKIPS allows that test by its whole name. Argument: the
# check.
# Programs: cmake ctest env grep mktemp rm sh
set -u
check_skips="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
check() { if ! eval "$2"; then echo "FAIL: $1"; failures=$((failures + 1)); fi; }

printf '%s\n' 'cmake_minimum_required(VERSION 3.20)' 'project(skips NONE)' 'enable_testing()' \
  'add_test(NAME Runs.passes COMMAND sh -c "exit 0")' \
  'add_test(NAME Stays.skipped COMMAND sh -c "exit 77")' \
  'add_test(NAME Stays.skippedToo COMMAND sh -c "exit 77")' \
  'set_tests_properties(Stays.skipped Stays.skippedToo PROPERTIES SKIP_RETURN_CODE 77)' \
  'add_test(NAME Switched.off COMMAND sh -c "exit 0")' \
  'set_tests_properties(Switched.off PROPERTIES DISABLED TRUE)' >"$work/CMakeLists.txt"
cmake -S "$work" -B "$work/build" >/dev/null || exit 1
(cd "$work/build" && ctest >"$work/skipped.txt")
check "ctest passes the skips" "[ $? -eq 0 ]"
(cd "$work/build" && ctest -R Runs >"$work/clean.txt")

# Each case: allowed skips | expected status | the skipped tests named
# (empty: no output).
cases=(
  '|1|Stays.skipped Stays.skippedToo'
  'Stays.skipped|1|Stays.skippedToo'
  'Stays.skippedToo|1|Stays.skipped'
  'Stays.skip Stays.skippedToo|1|Stays.skipped'
  'Stays.*|1|Stays.skipped Stays.skippedToo'
  'Stays.skipped,Stays.skippedToo|0|'
  ' Stays.skippedToo , Stays.skipped |0|'
)
for c in "${cases[@]}"; do
  IFS='|' read -r allowed status named <<<"$c"
  KELVO_ALLOWED_SKIPS="$allowed" "$check_skips" "$work/skipped.txt" >"$work/out" 2>&1
  rc=$?
  check "allowed '$allowed': status $status" "[ $rc -eq $status ]"
  if [ -z "$named" ]; then
    check "allowed '$allowed': prints nothing" '[ ! -s "$work/out" ]'
  else
    check "allowed '$allowed': names $named" "grep -q ': $named\$' \"\$work/out\""
  fi
done

env -u KELVO_ALLOWED_SKIPS "$check_skips" "$work/clean.txt" >"$work/out" 2>&1
check "no skip: status 0" "[ $? -eq 0 ]"
check "no skip: prints nothing" '[ ! -s "$work/out" ]'

[ "$failures" -eq 0 ] && echo "check-skips: all checks passed"
exit "$failures"
