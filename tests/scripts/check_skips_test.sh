#!/usr/bin/env bash
# The skip gate of scripts/run-tests on a tiny project of its own: three
# skipped tests (one with the spaces of a value-parameterised test's name),
# a disabled one, one that passes and one that fails.
#  - scripts/check-skips on what ctest printed: a skip fails the check and
#    is named, unless KELVO_ALLOWED_SKIPS allows that test by its whole
#    name (the list split at commas and line breaks only).
#  - scripts/run-ctest, the step of scripts/run-tests that runs ctest and
#    then the check: it fails on a skip that is not allowed and names it
#    after ctest's summary, passes when it is allowed, and fails when ctest
#    does.
# Arguments: the check and the step.
# Programs: cat cmake cmp ctest env grep mktemp rm sh tail
set -u
check_skips="$1"
run_ctest="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
check() { if ! eval "$2"; then echo "FAIL: $1"; failures=$((failures + 1)); fi; }

param='Spellings/Case.skips/Plain  # GetParam() = Plain on 11 bytes'
printf '%s\n' 'cmake_minimum_required(VERSION 3.20)' 'project(skips NONE)' 'enable_testing()' \
  'add_test(NAME Runs.passes COMMAND sh -c "exit 0")' \
  'add_test(NAME Fails.always COMMAND sh -c "exit 1")' \
  'add_test(NAME Stays.skipped COMMAND sh -c "exit 77")' \
  'add_test(NAME Stays.skippedToo COMMAND sh -c "exit 77")' \
  "add_test(NAME \"$param\" COMMAND sh -c \"exit 77\")" \
  "set_tests_properties(Stays.skipped Stays.skippedToo \"$param\" PROPERTIES SKIP_RETURN_CODE 77)" \
  'add_test(NAME Switched.off COMMAND sh -c "exit 0")' \
  'set_tests_properties(Switched.off PROPERTIES DISABLED TRUE)' >"$work/CMakeLists.txt"
cmake -S "$work" -B "$work/build" >/dev/null || exit 1
ctest --test-dir "$work/build" -E Fails >"$work/skipped.txt"
check "ctest passes the skips" "[ $? -eq 0 ]"
check "ctest names the skip with spaces" "grep -qF -- ' - $param (Skipped)' \"\$work/skipped.txt\""
ctest --test-dir "$work/build" -R Runs >"$work/clean.txt"

# What the check prints for the skipped tests named (separated by ";"),
# nothing for none.
refusal() {
  [ -z "$1" ] && return
  echo "skipped tests, which KELVO_ALLOWED_SKIPS does not allow:"
  local IFS=';'
  for name in $1; do echo "  $name"; done
}

# Each case: allowed skips, expected status, the skipped tests named.
all="Stays.skipped;Stays.skippedToo;$param"
cases=(
  "" 1 "$all"
  "Stays.skipped" 1 "Stays.skippedToo;$param"
  "Stays.skipped,Stays.skippedToo" 1 "$param"
  "Stays.skipped,Stays.skippedToo,$param" 0 ""
  "$param"$'\n'"Stays.skippedToo"$'\n'"Stays.skipped"$'\n' 0 ""
  " Stays.skippedToo , Stays.skipped ,$param" 0 ""
  "Stays.skipped Stays.skippedToo" 1 "$all"
  "Spellings/Case.skips/Plain" 1 "$all"
  "Spellings/Case.skips/Plain # GetParam() = Plain on 11 bytes" 1 "$all"
  "Stays.*" 1 "$all"
)
set -- "${cases[@]}"
while (($# >= 3)); do
  allowed="$1" status="$2" named="$3"
  shift 3
  KELVO_ALLOWED_SKIPS="$allowed" "$check_skips" "$work/skipped.txt" >"$work/out" 2>&1
  rc=$?
  check "allowed '$allowed': status $status" "[ $rc -eq $status ]"
  check "allowed '$allowed': names '$named'" '[ "$(cat "$work/out")" == "$(refusal "$named")" ]'
done

env -u KELVO_ALLOWED_SKIPS "$check_skips" "$work/clean.txt" >"$work/out" 2>&1
check "no skip: status 0" "[ $? -eq 0 ]"
check "no skip: prints nothing" '[ ! -s "$work/out" ]'

# The step: ctest's own output (kept in OUTPUT too), then the check's.
env -u KELVO_ALLOWED_SKIPS "$run_ctest" "$work/kept.txt" --test-dir "$work/build" -E Fails >"$work/out" 2>&1
check "step, a skip not allowed: fails" "[ $? -ne 0 ]"
check "step, a skip not allowed: names them after ctest's summary" \
  '[ "$(tail -n 4 "$work/out")" == "$(refusal "$all")" ] && grep -q "tests passed" "$work/out"'
check "step: OUTPUT holds what ctest printed" 'grep -qF -- " - $param (Skipped)" "$work/kept.txt"'
KELVO_ALLOWED_SKIPS="Stays.skipped,Stays.skippedToo,$param" "$run_ctest" "$work/kept.txt" \
  --test-dir "$work/build" -E Fails >"$work/out" 2>&1
check "step, the skips allowed: passes" "[ $? -eq 0 ]"
check "step, the skips allowed: prints what ctest printed, nothing more" 'cmp -s "$work/out" "$work/kept.txt"'
KELVO_ALLOWED_SKIPS="Stays.skipped,Stays.skippedToo,$param" "$run_ctest" "$work/kept.txt" \
  --test-dir "$work/build" >"$work/out" 2>&1
check "step, a failing test: fails" "[ $? -ne 0 ]"

[ "$failures" -eq 0 ] && echo "check-skips: all checks passed"
exit "$failures"
