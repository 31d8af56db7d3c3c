#!/usr/bin/env bash
# Runs the workflow demo as a user would: one good run on the whole stack,
# then bad inputs that must fail with one line and leave nothing behind,
# before anything starts; then Ctrl-C in the middle of the seal and of the
# open of a 64 MiB file, which must leave nothing either (the stand-in's
# state and the HOME live in the run's work folder in OUTDIR). Also
# scripts/demo's check of OUTDIR. Arguments: the orbelin-demo program,
# scripts/demo.
# Programs: cat chmod cmp cp cut dirname find grep head id ln ls mkdir mktemp mount paste rm setpriv sh sha256sum sleep unshare wc
set -u
demo="$1"
script="$2"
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
check "each step's line, in order" \
  '[ "$(grep -oE "^(services|signed in|probe|seal|open) " "$work/stdout" | paste -sd "|")" = "services |signed in |probe |seal |open " ]'
check "no password or token printed" '! grep -qi "password\|bearer" "$work/stdout"'
check "no temporary folder left" '[ -z "$(ls -A "$work/tmp")" ]'

bad_run_checks() { check "$1: nothing on stdout" '[ ! -s "$work/stdout" ]'; }
run_bad_arguments "a:b.txt"

# An OUTDIR that cannot be made or written: refused with the arguments,
# before the services start or anyone signs in, with the reason of a real
# attempt; scripts/demo, which checks them before it builds anything, gives
# the same line. Root writes anywhere: the folder that is not writable is
# tried without the capability that lets it, and the read-only one in a
# mount namespace of its own, under a read-only tmpfs.
mkdir "$work/locked" "$work/readonly"
chmod 555 "$work/locked"
no_override=()
[ "$(id -u)" -eq 0 ] && no_override=(setpriv --bounding-set=-dac_override,-dac_read_search --)
read_only=(unshare -Urm sh -c 'mount -t tmpfs -o ro tmpfs "$0" && exec "$@"' "$work/readonly")
refused_outdir() {  # name, OUTDIR, the line after the program's name, what both run under...
  local name="$1" outdir="$2" line="$3" program run
  shift 3
  for program in orbelin-demo scripts/demo; do
    run="$demo"
    [ "$program" = scripts/demo ] && run="$script"
    "$@" "$run" "$work/report.bin" "$outdir" >"$work/stdout" 2>"$work/stderr"
    local rc=$?
    check "$program, OUTDIR $name: non-zero exit" "[ $rc -ne 0 ]"
    check "$program, OUTDIR $name: the line with the reason" \
      '[ "$(cat "$work/stderr")" = "$program: $line" ] || { cat "$work/stderr"; false; }'
    check "$program, OUTDIR $name: nothing started (nothing on stdout)" '[ ! -s "$work/stdout" ]'
    check "$program, OUTDIR $name: nothing left" \
      '[ ! -e "$work/no" ] && [ -z "$(find "$work/locked" "$work/readonly" "$work/tmp" -mindepth 1)" ]'
  done
}
refused_outdir "under a missing folder" "$work/no/such/dir" \
  "cannot create directory $work/no/such/dir: No such file or directory"
refused_outdir "under a file" "$work/afile/out" "cannot create directory $work/afile/out: Not a directory"
refused_outdir "a file" "$work/afile" "$work/afile is not a directory"
refused_outdir "not writable" "$work/locked" "cannot write into $work/locked: Permission denied" "${no_override[@]}"
refused_outdir "in a folder not writable" "$work/locked/out" \
  "cannot create directory $work/locked/out: Permission denied" "${no_override[@]}"
refused_outdir "on a read-only file system" "$work/readonly" \
  "cannot write into $work/readonly: Read-only file system" "${read_only[@]}"
refused_outdir "in a folder on a read-only file system" "$work/readonly/out" \
  "cannot create directory $work/readonly/out: Read-only file system" "${read_only[@]}"

# The folder scripts/demo's attempt made is gone when the run stops before
# it starts: here orbelin-demo refuses the file's name. (The script in a
# checkout whose optimised tree is this test's tree.)
mkdir -p "$work/checkout/scripts" "$work/checkout/build"
ln -s "$script" "$work/checkout/scripts/demo"
ln -s "$(dirname "$script")/common.sh" "$work/checkout/scripts/common.sh"  # which it sources
ln -s "$(cd "$(dirname "$demo")/.." && pwd)" "$work/checkout/build/release"
"$work/checkout/scripts/demo" "$work/a:b.txt" "$work/out8" >"$work/stdout" 2>"$work/stderr"
rc=$?
check "scripts/demo, a name orbelin-demo refuses: non-zero exit" "[ $rc -ne 0 ]"
check "scripts/demo, a name orbelin-demo refuses: orbelin-demo's line" \
  'grep -q "^orbelin-demo: the file name .a:b.txt. cannot be stored" "$work/stderr" || { cat "$work/stderr"; false; }'
check "scripts/demo, a name orbelin-demo refuses: no output folder" '[ ! -e "$work/out8" ]'

# Ctrl-C: SIGINT to the job's process group (the demo and its stand-in),
# once the workflow's temporary file exists: the sealed copy being made,
# then, with the container in place, the plain text being opened. The run
# ends by the signal and leaves nothing.
head -c $((64 << 20)) /dev/urandom >"$work/big.bin"
running() {  # pid: not ended (a process that ended stays a zombie until waited for)
  local state
  state="$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" && [ "$state" != Z ]
}
interrupt() {  # name, a pattern in OUTDIR that must exist too, the last step that has ended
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
  local ended="$3"
  check "interrupted $1: the lines of the steps that ended" 'grep -q "^$ended " "$work/stdout" || { cat "$work/stdout"; false; }'
  check "interrupted $1: nothing left" '[ ! -e "$work/out6" ] || { find "$work/out6"; false; }'
  check "interrupted $1: nothing left in the temporary folder" '[ -z "$(ls -A "$work/tmp")" ]'
}
interrupt "in the seal" "" "probe"
interrupt "in the open" "我的密文/*.vesk" "seal"

[ "$failures" -eq 0 ] && echo "orbelin-demo: all checks passed"
exit "$failures"
