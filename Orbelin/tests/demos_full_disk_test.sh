#!/usr/bin/env bash
# The three demos with OUTDIR on a full disk: a tmpfs of 1 MiB, too small
# for the soft module's device, so that the first session's fill fails; one
# of 6 MiB, where the fill fits but not the 12 MiB of the file sealed; and
# for saf-demo one of 14 MiB, where A's device and 8 MiB of ciphertext fit
# and B's device too, but not B's output (written by the child process).
# Each run exits non-zero with one line that names the step or the file
# that failed and the cause (that the disk is short, and how little room is
# left), and every path the line names exists after the run has ended: a
# demo names only what it leaves (the SDK's logs it keeps), never a path in
# its work folder, which is gone by then (shown as OUTDIR/.<program>-XXXXXX).
# The tmpfs is mounted in a user and mount namespace of the test's own,
# where it is root, so it needs no root and never skips.
# Arguments: the saf-demo, vesk-demo and orbelin-demo programs.
# Programs: find grep head mkdir mktemp mount rm sed umount unshare wc
set -u
if [ "${1:-}" != --in-namespace ]; then
  exec unshare -Urm "$0" --in-namespace "$@"
fi
shift
work="$(mktemp -d)"
trap 'umount "$work/disk" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
check() { if ! eval "$2"; then echo "FAIL: $1"; failures=$((failures + 1)); fi; }

mkdir "$work/disk" "$work/tmp"
export TMPDIR="$work/tmp"
head -c 100000 /dev/urandom >"$work/small.bin"
head -c $((8 << 20)) /dev/urandom >"$work/mid.bin"
head -c $((12 << 20)) /dev/urandom >"$work/big.bin"

uuid="[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
work_of() { echo "OUTDIR/\\.$1-XXXXXX"; }
# disk size | file | name | program | the line after "<name>: " starts so
# (an extended regular expression) | the kept logs it names, relative to
# OUTDIR (empty when it names none) | the MiB it says are free (the write
# of the demo's own file filled the disk, and it says so before it removes
# the file)
cases=(
  "1m|small.bin|saf-demo|$1|SAF_PullKey failed: 0x0A00004B |home-a/Documents/kelvo-sdk/logs|[0-9]+\\.[0-9]"
  "1m|small.bin|vesk-demo|$2|SAF_PullKey failed: 0x0A00004B |vesk-demo-logs|[0-9]+\\.[0-9]"
  "1m|small.bin|orbelin-demo|$3|the crypto-service check failed: |orbelin-demo-logs|[0-9]+\\.[0-9]"
  "6m|big.bin|saf-demo|$1|cannot write $(work_of saf-demo)/big\\.bin\\.sm4\\.part: No space left on device||0\\.[0-9]"
  "6m|big.bin|vesk-demo|$2|cannot write $(work_of vesk-demo)/$uuid\\.vesk\\.part: No space left on device|vesk-demo-logs|0\\.[0-9]"
  "14m|mid.bin|saf-demo|$1|user B: cannot write $(work_of saf-demo)/mid\\.bin\\.part: No space left on device||0\\.[0-9]"
  "6m|big.bin|orbelin-demo|$3|cannot write $(work_of orbelin-demo)/home/state/tmp/orbel-[0-9A-F-]{36}\\.tmp: No space left on device|orbelin-demo-logs|[0-9]+\\.[0-9]"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r size file name program cause logs free <<<"$entry"
  what="$name on $size"
  mount -t tmpfs -o "size=$size" tmpfs "$work/disk" || exit 1
  out="$work/disk/out"
  "$program" "$work/$file" "$out" >"$work/stdout" 2>"$work/stderr"
  rc=$?
  line="$(head -n 1 "$work/stderr")"
  check "$what: non-zero exit" "[ $rc -ne 0 ]"
  check "$what: one line on stderr" '[ "$(wc -l <"$work/stderr")" -eq 1 ] || { cat "$work/stderr"; false; }'
  check "$what: what failed and why" 'echo "$line" | grep -Eq "^$name: $cause" || { echo "$line"; false; }'
  check "$what: the disk is short" \
    'echo "$line" | grep -Eq "only $free MiB free on the disk of OUTDIR" || { echo "$line"; false; }'
  if [ -n "$logs" ]; then
    check "$what: names the logs it keeps" 'echo "$line" | grep -Fq "logs tell why: $out/$logs)" || { echo "$line"; false; }'
    check "$what: the kept logs hold a log" '[ -n "$(find "$out/$logs" -name "*.log" 2>/dev/null)" ]'
  fi
  # Every absolute path in the line.
  named=0
  while IFS= read -r path; do
    named=$((named + 1))
    check "$what: $path exists after the run" '[ -e "$path" ] || { echo "$line"; false; }'
  done < <(echo "$line" | grep -oE "(^| )/[^ ;()]*" | sed 's/^ //')
  check "$what: the line names the logs or no path" "[ $named -eq $([ -n "$logs" ] && echo 1 || echo 0) ]"
  check "$what: no work folder left" '[ -z "$(find "$out" -name ".$name-*" 2>/dev/null)" ]'
  umount "$work/disk"
done
check "nothing left in the temporary folder" '[ -z "$(find "$work/tmp" -mindepth 1)" ]'

[ "$failures" -eq 0 ] && echo "demos on a full disk: all checks passed"
exit "$failures"
