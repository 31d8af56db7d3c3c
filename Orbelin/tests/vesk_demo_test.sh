#!/usr/bin/env bash
# Runs the demo tool as a user would: one good run
# under a service key of the stand-in it starts itself, whose step lines
# follow the run, then bad inputs that
# must fail with one line and leave nothing behind, neither in the output
# folder nor in the temporary folder; then Ctrl-C in the middle of the seal
# and of the open of a 64 MiB file, which must leave nothing either (the
# stand-in's state and the HOME live in the run's work folder in OUTDIR).
# Also scripts/demo's own argument check. Arguments: the vesk-demo program,
# scripts/demo.
# Programs: chmod cmp cp cut dirname find grep head id ls mkdir mktemp paste rm sed setpriv sleep wc
set -u
demo="$1"
script="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
export TMPDIR="$work/tmp"
failures=0
source "$(dirname "$0")/demo_bad_arguments.sh"

head -c 100000 /dev/urandom >"$work/report.bin"
"$demo" "$work/report.bin" "$work/out" >"$work/stdout" 2>"$work/stderr"
check "good run exits 0" '[ $? -eq 0 ]'
check "one container" '[ "$(ls "$work/out"/*.vesk | wc -l)" -eq 1 ]'
check "opened copy equals the file" 'cmp -s "$work/report.bin" "$work/out/opened/report.bin"'
check "no temporary files, no work folder" '[ -z "$(find "$work/out" -name ".*")" ]'
check "header printed" 'grep -q "^file id" "$work/stdout"'
check "the service's key id" 'grep -Eq "^key id +[0-9a-f]{32}$" "$work/stdout"'
check "fill usage: login and key of each session" \
  'grep -q "^fill .*sealing used 32 of 1048576 bytes, after opening used 64 of 1048576 bytes" "$work/stdout"'
check "nothing left in the temporary folder" '[ -z "$(ls -A "$work/tmp")" ]'
# Each step's line as it ends, under its session's heading, then the summary.
labels() { sed -E 's/^ *//; s/  .*//' "$work/stdout" | paste -sd '|'; }
steps="seal|start the stand-in|SAF_Initialize|SAF_PullKey|SAF_JwLogin|SAF_JwCreateSessionKey|seal FILE|SAF_JwSPMKeyInfo"
steps+="|open|SAF_Initialize|SAF_JwLogin|SAF_JwQuerySessionKey|open the container|SAF_JwSPMKeyInfo"
check "the steps in order, then the summary" \
  '[ "$(labels)" = "$steps|container|file id|key id|plain|sealed|opened|fill" ] || { labels; false; }'
check "the seal's and the open's throughput" \
  '[ "$(grep -Ec "^  (seal FILE|open the container) +[0-9.]+ ms +[0-9.]+ MiB/s$" "$work/stdout")" -eq 2 ]'

bad_run_checks() { check "$1: nothing left in the temporary folder" '[ -z "$(ls -A "$work/tmp")" ]'; }
run_bad_arguments "CON"

# Ctrl-C: SIGINT to the job's process group (the demo and its stand-in),
# once the file being written exists: the seal's container, then the
# open's plain text. The run ends by the signal and leaves nothing.
head -c $((64 << 20)) /dev/urandom >"$work/big.bin"
running() {  # pid: not ended (a process that ended stays a zombie until waited for)
  local state
  state="$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" && [ "$state" != Z ]
}
interrupt() {  # name, the partial file's pattern in the work folder, a pattern in OUTDIR that must exist too,
               # the last step that has ended
  rm -rf "$work/out6"
  set -m  # a process group of its own, as a shell's job
  "$demo" "$work/big.bin" "$work/out6" >"$work/stdout" 2>"$work/stderr" &
  local pid=$!
  set +m
  local seen=0
  while running "$pid"; do
    if ls $work/out6/.vesk-demo-*/$2 >/dev/null 2>&1 && { [ -z "$3" ] || ls $work/out6/$3 >/dev/null 2>&1; }; then
      seen=1
      break
    fi
    sleep 0.001
  done
  check "interrupted $1: the partial file appeared while it ran" "[ $seen -eq 1 ]"
  kill -INT -- "-$pid" 2>/dev/null
  wait "$pid"
  local rc=$?
  check "interrupted $1: ended by SIGINT" "[ $rc -eq 130 ]"
  check "interrupted $1: nothing on stderr" '[ ! -s "$work/stderr" ]'
  local ended="$4"
  check "interrupted $1: the lines of the steps that ended" 'grep -q "^  $ended " "$work/stdout" || { cat "$work/stdout"; false; }'
  check "interrupted $1: nothing left" '[ ! -e "$work/out6" ] || { find "$work/out6"; false; }'
  check "interrupted $1: nothing left in the temporary folder" '[ -z "$(ls -A "$work/tmp")" ]'
}
interrupt "in the seal" "*.vesk.part" "" "SAF_JwCreateSessionKey"
interrupt "in the open" "*.part" "*.vesk" "seal FILE"

# A run killed outright leaves its work folder, which the next run into the
# same OUTDIR removes.
mkdir -p "$work/out7/.vesk-demo-Xy12Zw/home"
echo "plaintext of a killed run" >"$work/out7/.vesk-demo-Xy12Zw/0b6f5c3e-1111-4222-8333-444455556666.part"
"$demo" "$work/report.bin" "$work/out7" >"$work/stdout" 2>"$work/stderr"
check "after a killed run: good run exits 0" '[ $? -eq 0 ]'
check "after a killed run: its work folder is gone" '[ ! -e "$work/out7/.vesk-demo-Xy12Zw" ]'

under=()  # what scripts/demo runs under, when not empty
run_script() {  # name, arguments...
  local name="$1"
  shift
  "${under[@]}" "$script" "$@" >"$work/stdout" 2>"$work/stderr"
  local rc=$?
  check "scripts/demo $name: non-zero exit" "[ $rc -ne 0 ]"
  check "scripts/demo $name: one line on stderr" '[ "$(wc -l <"$work/stderr")" -eq 1 ]'
}
run_script "without arguments"
run_script "with one argument" "$work/report.bin"
run_script "with three arguments" "$work/report.bin" "$work/out5" x
# FILE and OUTDIR are checked before anything is built or started.
run_script "with a missing FILE" "$work/nope.bin" "$work/out5"
check "scripts/demo with a missing FILE: names it" 'grep -q "nope.bin" "$work/stderr"'
run_script "with OUTDIR under a file" "$work/report.bin" "$work/afile/out"
check "scripts/demo with OUTDIR under a file: names it" \
  'grep -q "cannot create directory .*afile/out: Not a directory" "$work/stderr"'
mkdir "$work/locked"
chmod 555 "$work/locked"
# Root writes anywhere: it runs without the capability that lets it.
[ "$(id -u)" -eq 0 ] && under=(setpriv --bounding-set=-dac_override,-dac_read_search --)
run_script "with an OUTDIR that cannot be written" "$work/report.bin" "$work/locked"
under=()
check "scripts/demo with an OUTDIR that cannot be written: says so" 'grep -q "cannot write into .*locked" "$work/stderr"'
check "scripts/demo: no output folder" '[ ! -e "$work/out5" ] && [ -z "$(ls -A "$work/locked")" ]'

[ "$failures" -eq 0 ] && echo "vesk-demo: all checks passed"
exit "$failures"
