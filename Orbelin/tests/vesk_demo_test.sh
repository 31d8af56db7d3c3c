#!/usr/bin/env bash
# Runs the demo tool as a user would: one good run, then bad inputs that must
# fail with one line and leave nothing behind.
set -u
demo="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
check() { if ! eval "$2"; then echo "FAIL: $1"; failures=$((failures + 1)); fi; }

head -c 100000 /dev/urandom >"$work/report.bin"
"$demo" "$work/report.bin" "$work/out" >"$work/stdout" 2>"$work/stderr"
check "good run exits 0" '[ $? -eq 0 ]'
check "one container" '[ "$(ls "$work/out"/*.vesk | wc -l)" -eq 1 ]'
check "opened copy equals the file" 'cmp -s "$work/report.bin" "$work/out/opened/report.bin"'
check "no temporary files" '[ -z "$(find "$work/out" -name ".*")" ]'
check "header printed" 'grep -q "^file id" "$work/stdout" && grep -q "^key id" "$work/stdout"'

run_bad() {  # name, file, outdir
  "$demo" "$2" "$3" >"$work/stdout" 2>"$work/stderr"
  local rc=$?
  check "$1: non-zero exit" "[ $rc -ne 0 ]"
  check "$1: one line on stderr" '[ "$(wc -l <"$work/stderr")" -eq 1 ]'
}
run_bad "missing file" "$work/nope.bin" "$work/out2"
check "missing file: no output folder" '[ ! -e "$work/out2" ]'
: >"$work/afile"
run_bad "outdir is a file" "$work/report.bin" "$work/afile"
run_bad "outdir parent missing" "$work/report.bin" "$work/no/such/dir"
run_bad "file is a directory" "$work" "$work/out3"
check "directory input: no output folder" '[ ! -e "$work/out3" ]'
cp "$work/report.bin" "$work/CON"
run_bad "name that cannot be stored" "$work/CON" "$work/out4"
check "bad name: no output folder" '[ ! -e "$work/out4" ]'

[ "$failures" -eq 0 ] && echo "vesk-demo: all checks passed"
exit "$failures"
