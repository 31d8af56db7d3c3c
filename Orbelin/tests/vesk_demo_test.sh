#!/usr/bin/env bash
# Runs the demo tool as a user would: one good run
# under a service key of the stand-in it starts itself, then bad inputs that
# must fail with one line and leave nothing behind, neither in the output
# folder nor in the temporary folder (the stand-in's state, the HOME).
# Also scripts/demo's own argument check. Arguments: the vesk-demo program,
# scripts/demo.
set -u
demo="$1"
script="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
export TMPDIR="$work/tmp"
failures=0
check() { if ! eval "$2"; then echo "FAIL: $1"; failures=$((failures + 1)); fi; }

head -c 100000 /dev/urandom >"$work/report.bin"
"$demo" "$work/report.bin" "$work/out" >"$work/stdout" 2>"$work/stderr"
check "good run exits 0" '[ $? -eq 0 ]'
check "one container" '[ "$(ls "$work/out"/*.vesk | wc -l)" -eq 1 ]'
check "opened copy equals the file" 'cmp -s "$work/report.bin" "$work/out/opened/report.bin"'
check "no temporary files" '[ -z "$(find "$work/out" -name ".*")" ]'
check "header printed" 'grep -q "^file id" "$work/stdout"'
check "the service's key id" 'grep -Eq "^key id +[0-9a-f]{32}$" "$work/stdout"'
check "fill usage: login and key of each session" \
  'grep -q "^fill .*sealing used 32 of 1048576 bytes, after opening used 64 of 1048576 bytes" "$work/stdout"'
check "nothing left in the temporary folder" '[ -z "$(ls -A "$work/tmp")" ]'

run_bad() {  # name, file, outdir
  "$demo" "$2" "$3" >"$work/stdout" 2>"$work/stderr"
  local rc=$?
  check "$1: non-zero exit" "[ $rc -ne 0 ]"
  check "$1: one line on stderr" '[ "$(wc -l <"$work/stderr")" -eq 1 ]'
  check "$1: nothing left in the temporary folder" '[ -z "$(ls -A "$work/tmp")" ]'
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

run_script() {  # name, arguments...
  local name="$1"
  shift
  "$script" "$@" >"$work/stdout" 2>"$work/stderr"
  local rc=$?
  check "scripts/demo $name: non-zero exit" "[ $rc -ne 0 ]"
  check "scripts/demo $name: one line on stderr" '[ "$(wc -l <"$work/stderr")" -eq 1 ]'
}
run_script "without arguments"
run_script "with one argument" "$work/report.bin"
run_script "with three arguments" "$work/report.bin" "$work/out5" x
check "scripts/demo: no output folder" '[ ! -e "$work/out5" ]'

[ "$failures" -eq 0 ] && echo "vesk-demo: all checks passed"
exit "$failures"
