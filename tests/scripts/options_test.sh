#!/usr/bin/env bash
# The main job's scripts refuse a mistyped option, and those that build a
# KELVO_JOBS that is not a number of jobs, at once, with one line, before
# they install, build or start anything (a cmake on PATH that fails keeps a
# check that does not refuse from building). Argument: the top of the
# checkout.
# Programs: chmod grep mkdir mktemp rm wc
set -u
root="$1"
work="$(mktemp -d)" || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
check() { if ! eval "$2"; then echo "FAIL: $1"; failures=$((failures + 1)); fi; }

for script in run-main run-orbelin; do
  "$root/scripts/$script" --headles >"$work/stdout" 2>"$work/stderr"
  rc=$?
  check "$script --headles: usage status" "[ $rc -eq 2 ]"
  check "$script --headles: one line on stderr" '[ "$(wc -l <"$work/stderr")" -eq 1 ]'
  check "$script --headles: nothing done (nothing on stdout)" '[ ! -s "$work/stdout" ]'
done

mkdir "$work/bin"
printf '#!/bin/sh\necho "cmake ran" >&2\nexit 1\n' >"$work/bin/cmake"
chmod +x "$work/bin/cmake"
echo "a report" >"$work/report.txt"
for jobs in 0 -2 abc "4 " 1.5; do
  for command in run-main "demo $work/report.txt $work/out" run-fuzz; do
    KELVO_JOBS="$jobs" PATH="$work/bin:$PATH" "$root/scripts/"$command >"$work/stdout" 2>"$work/stderr"
    rc=$?
    name="KELVO_JOBS='$jobs' scripts/${command%% *}"
    check "$name: usage status" "[ $rc -eq 2 ]"
    check "$name: one line on stderr, naming KELVO_JOBS" \
      '[ "$(wc -l <"$work/stderr")" -eq 1 ] && grep -q KELVO_JOBS "$work/stderr"'
    check "$name: nothing done (nothing on stdout, no OUTDIR)" '[ ! -s "$work/stdout" ] && [ ! -e "$work/out" ]'
  done
done

[ "$failures" -eq 0 ] && echo "options: all checks passed"
exit "$failures"
