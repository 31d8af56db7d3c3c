#!/usr/bin/env bash
# Runs the workflow demo as a user would: one good run on the whole stack,
# then bad inputs that must fail with one line and leave nothing behind,
# before anything starts; then Ctrl-C in the middle of the seal and of the
# open of a 64 MiB file, which must leave nothing either (the stand-in's
# state and the HOME live in the run's work folder in OUTDIR).
# Programs: chmod cmp cp cut dirname find grep head id ls mkdir mktemp rm setpriv sha256sum sleep wc
set -u
demo="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
source "$(dirname "$0")/demo_bad_arguments.sh"

mkdir "$work/tmp"
export TMPDIR="$work/tmp"  # nothing of the demo's may stay there
head -c 100000 /dev/urandom >"$work/report.bin"
"$demo" "$work/report.bin" "$work/out" >"$work/stdout" 2>"$work/stderr"
rc=$?
check "good run exits 0" "[ $rc -eq 0 ] || { cat '$work/stderr'; false; }"
check "one container under 我的密文" '[ "$(ls "$work/out/我的密文"/*.vesk 2>/dev/null | wc -l)" -eq 1 ]'
check "opened copy under 已解密 equals the file" 'cmp -s "$work/report.bin" "$work/out/已解密/report.bin"'
check "nothing else in the output" '[ "$(find "$work/out" -type f | wc -l)" -eq 2 ]'
check "no work folder left" '[ -z "$(find "$work/out" -name ".*")" ]'
check "header printed" 'grep -q "^file id" "$work/stdout" && grep -q "^key id" "$work/stdout"'
check "both digests printed" '[ "$(grep -c "sha256 $(sha256sum "$work/report.bin" | cut -d" " -f1)" "$work/stdout")" -eq 2 ]'
check "back-end calls printed" 'grep -q "^back end .*publish 200.*authorize 200.*report 200" "$work/stdout"'
check "no password or token printed" '! grep -qi "password\|bearer" "$work/stdout"'
check "no temporary folder left" '[ -z "$(ls -A "$work/tmp")" ]'

bad_run_checks() { check "$1: nothing on stdout" '[ ! -s "$work/stdout" ]'; }
run_bad_arguments "a:b.txt"

# An OUTDIR that cannot be written: refused with the arguments, before the
# services start or anyone signs in. Root writes anywhere, so it runs
# without the capability that lets it.
mkdir "$work/locked"
chmod 555 "$work/locked"
as_user=()
[ "$(id -u)" -eq 0 ] && as_user=(setpriv --bounding-set=-dac_override,-dac_read_search --)
"${as_user[@]}" "$demo" "$work/report.bin" "$work/locked" >"$work/stdout" 2>"$work/stderr"
rc=$?
check "OUTDIR not writable: non-zero exit" "[ $rc -ne 0 ]"
check "OUTDIR not writable: says so" 'grep -q "cannot write into .*locked" "$work/stderr"'
check "OUTDIR not writable: one line on stderr" '[ "$(wc -l <"$work/stderr")" -eq 1 ]'
check "OUTDIR not writable: nothing started (nothing on stdout)" '[ ! -s "$work/stdout" ]'
check "OUTDIR not writable: nothing left" '[ -z "$(ls -A "$work/locked")" ] && [ -z "$(ls -A "$work/tmp")" ]'

# Ctrl-C: SIGINT to the job's process group (the demo and its stand-in),
# once the workflow's temporary file exists: the sealed copy being made,
# then, with the container in place, the plain text being opened. The run
# ends by the signal and leaves nothing.
head -c $((64 << 20)) /dev/urandom >"$work/big.bin"
running() {  # pid: not ended (a process that ended stays a zombie until waited for)
  local state
  state="$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" && [ "$state" != Z ]
}
interrupt() {  # name, a pattern in OUTDIR that must exist too
  rm -rf "$work/out6"
  set -m  # a process group of its own, as a shell's job
  "$demo" "$work/big.bin" "$work/out6" >"$work/stdout" 2>"$work/stderr" &
  local pid=$!
  set +m
  local seen=0
  while running "$pid"; do
    if ls $work/out6/.orbelin-demo-*/home/state/tmp/orbel-*.tmp >/dev/null 2>&1 &&
       { [ -z "$2" ] || ls $work/out6/$2 >/dev/null 2>&1; }; then
      seen=1
      break
    fi
    sleep 0.001
  done
  check "interrupted $1: the temporary file appeared while it ran" "[ $seen -eq 1 ]"
  kill -INT -- "-$pid" 2>/dev/null
  wait "$pid"
  local rc=$?
  check "interrupted $1: ended by SIGINT" "[ $rc -eq 130 ] || { cat '$work/stderr'; false; }"
  check "interrupted $1: nothing on stderr" '[ ! -s "$work/stderr" ]'
  check "interrupted $1: nothing left" '[ ! -e "$work/out6" ] || { find "$work/out6"; false; }'
  check "interrupted $1: nothing left in the temporary folder" '[ -z "$(ls -A "$work/tmp")" ]'
}
interrupt "in the seal" ""
interrupt "in the open" "我的密文/*.vesk"

[ "$failures" -eq 0 ] && echo "orbelin-demo: all checks passed"
exit "$failures"
