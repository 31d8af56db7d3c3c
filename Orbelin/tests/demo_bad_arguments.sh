# Programs: cp
# Sourced by the demo script tests: their check and the arguments every
# demo refuses with one line before it starts anything. The test sets
# `demo` (the program), `work` (its folder, with report.bin in it) and
# `failures`, and defines bad_run_checks, what it holds of a refused run
# besides the exit and the one line (called with the case's name).

check() { if ! eval "$2"; then echo "FAIL: $1"; failures=$((failures + 1)); fi; }

run_bad() {  # name, file, outdir
  "$demo" "$2" "$3" >"$work/stdout" 2>"$work/stderr"
  local rc=$?
  check "$1: non-zero exit" "[ $rc -ne 0 ]"
  check "$1: one line on stderr" '[ "$(wc -l <"$work/stderr")" -eq 1 ]'
  bad_run_checks "$1"
}

# A missing file, an OUTDIR that is a file or under a missing folder, a
# folder as the file, and a file named `$1`, a name the demo's output
# cannot hold. Leaves $work/afile behind (an OUTDIR that is a file).
run_bad_arguments() {  # a file name the output cannot hold
  run_bad "missing file" "$work/nope.bin" "$work/out2"
  check "missing file: no output folder" '[ ! -e "$work/out2" ]'
  : >"$work/afile"
  run_bad "outdir is a file" "$work/report.bin" "$work/afile"
  run_bad "outdir parent missing" "$work/report.bin" "$work/no/such/dir"
  run_bad "file is a directory" "$work" "$work/out3"
  check "directory input: no output folder" '[ ! -e "$work/out3" ]'
  cp "$work/report.bin" "$work/$1"
  run_bad "name that cannot be stored" "$work/$1" "$work/out4"
  check "bad name: no output folder" '[ ! -e "$work/out4" ]'
}
