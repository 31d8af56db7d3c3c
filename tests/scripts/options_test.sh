#!/usr/bin/env bash
# The main job's scripts refuse a mistyped option at once, with one line,
# before they install, build or start anything. Argument: the top of the
# checkout.
# Programs: mktemp rm wc
set -u
root="$1"
work="$(mktemp -d)"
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

[ "$failures" -eq 0 ] && echo "options: all checks passed"
exit "$failures"
