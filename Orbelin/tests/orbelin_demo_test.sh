#!/usr/bin/env bash
# Runs the workflow demo as a user would: one good run on the whole stack,
# then bad inputs that must fail with one line and leave nothing behind.
set -u
demo="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
check() { if ! eval "$2"; then echo "FAIL: $1"; failures=$((failures + 1)); fi; }

mkdir "$work/tmp"
export TMPDIR="$work/tmp"  # the demo's services and HOME live there for the run
head -c 100000 /dev/urandom >"$work/report.bin"
"$demo" "$work/report.bin" "$work/out" >"$work/stdout" 2>"$work/stderr"
rc=$?
check "good run exits 0" "[ $rc -eq 0 ] || { cat '$work/stderr'; false; }"
check "one container under 我的密文" '[ "$(ls "$work/out/我的密文"/*.vesk 2>/dev/null | wc -l)" -eq 1 ]'
check "opened copy under 已解密 equals the file" 'cmp -s "$work/report.bin" "$work/out/已解密/report.bin"'
check "nothing else in the output" '[ "$(find "$work/out" -type f | wc -l)" -eq 2 ]'
check "header printed" 'grep -q "^file id" "$work/stdout" && grep -q "^key id" "$work/stdout"'
check "both digests printed" '[ "$(grep -c "sha256 $(sha256sum "$work/report.bin" | cut -d" " -f1)" "$work/stdout")" -eq 2 ]'
check "back-end calls printed" 'grep -q "^back end .*publish 200.*authorize 200.*report 200" "$work/stdout"'
check "no password or token printed" '! grep -qi "password\|bearer" "$work/stdout"'
check "no temporary folder left" '[ -z "$(ls -A "$work/tmp")" ]'

run_bad() {  # name, file, outdir
  "$demo" "$2" "$3" >"$work/stdout" 2>"$work/stderr"
  local rc=$?
  check "$1: non-zero exit" "[ $rc -ne 0 ]"
  check "$1: one line on stderr" '[ "$(wc -l <"$work/stderr")" -eq 1 ]'
  check "$1: nothing on stdout" '[ ! -s "$work/stdout" ]'
}
run_bad "missing file" "$work/nope.bin" "$work/out2"
check "missing file: no output folder" '[ ! -e "$work/out2" ]'
: >"$work/afile"
run_bad "outdir is a file" "$work/report.bin" "$work/afile"
run_bad "outdir parent missing" "$work/report.bin" "$work/no/such/dir"
run_bad "file is a directory" "$work" "$work/out3"
check "directory input: no output folder" '[ ! -e "$work/out3" ]'
cp "$work/report.bin" "$work/a:b.txt"
run_bad "name that cannot be stored" "$work/a:b.txt" "$work/out4"
check "bad name: no output folder" '[ ! -e "$work/out4" ]'

[ "$failures" -eq 0 ] && echo "orbelin-demo: all checks passed"
exit "$failures"
