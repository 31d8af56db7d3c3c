#!/usr/bin/env bash
# Ctrl-C in the headless scenario, as a user meets it through
# scripts/run-orbelin --headless and scripts/run-main --headless: SIGINT to
# the job's process group once the scenario has printed its first step, and
# SIGTERM to run-orbelin alone. The script ends by the signal; no process of
# its group or of the scenario's, a group of its own, is left; its
# temporary folder in out/orbelin is gone; and nothing new is in
# /tmp but the X server's socket folder. It runs in a mount namespace of
# its own whose /tmp is a fresh tmpfs (the other programs of the machine
# make theirs in the real one meanwhile), in a checkout of its own: the
# scripts, this test's tree as the optimised one and an artifacts' folder
# of its own; run-main's install and build steps do nothing.
# Arguments: the top of the checkout, the build tree.
# Programs: cat chmod cut grep ln ls mkdir mktemp mount rm sleep sort tr unshare
set -u
if [ "${1:-}" != --in-namespace ]; then
  exec unshare -Urm "$0" --in-namespace "$@"
fi
root="$2"
tree="$3"
mount -t tmpfs tmpfs /tmp || exit 1
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
check() { if ! eval "$2"; then echo "FAIL: $1"; failures=$((failures + 1)); fi; }

checkout="$work/checkout"
mkdir -p "$checkout/scripts" "$checkout/build/test-artifacts" "$work/bin"
for script in run-main run-orbelin demo; do ln -s "$root/scripts/$script" "$checkout/scripts/$script"; done
ln -s "$tree" "$checkout/build/release"
# Its screenshots and summary in its own checkout, not over the real run's.
export ORBELIN_E2E_ARTIFACTS="$checkout/build/test-artifacts/e2e"
printf '#!/bin/sh\nexit 0\n' >"$checkout/scripts/install-deps"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
chmod +x "$checkout/scripts/install-deps" "$work/bin/cmake"
unset DISPLAY TMPDIR

# The processes that have not ended (an ended one stays a zombie until it
# is waited for), one "pid parent group" a line.
processes() {
  local stat fields
  for stat in /proc/[0-9]*/stat; do
    { read -r fields <"$stat"; } 2>/dev/null || continue
    fields=(${fields##*) })
    [ "${fields[0]}" != Z ] && echo "${stat//[^0-9]/} ${fields[1]} ${fields[2]}"
  done
}
# The process groups of the pid and of all its descendants, one a line.
groups_under() {  # pid
  local table pids="$1" before=""
  table="$(processes)"
  while [ "$pids" != "$before" ]; do
    before="$pids"
    pids="$(echo "$table" | while read -r pid parent group; do
      case " $pids " in *" $pid "* | *" $parent "*) echo "$pid" ;; esac
    done | sort -u | tr '\n' ' ')"
    pids="${pids% }"
  done
  echo "$table" | while read -r pid parent group; do
    case " $pids " in *" $pid "*) echo "$group" ;; esac
  done | sort -u
}
running() {  # pid: not ended
  local state
  state="$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" && [ "$state" != Z ]
}

interrupt() {  # name, the signal, to the group or the script, the script and its arguments...
  local name="$1" signal="$2" target="$3"
  shift 3
  set -m  # a process group of its own, as a shell's job
  PATH="$work/bin:$PATH" "$@" >"$work/stdout" 2>"$work/stderr" &
  local job=$!
  set +m
  local seen=0
  while running "$job"; do
    if grep -q "^Alice: program started" "$work/stdout"; then
      seen=1
      break
    fi
    sleep 0.1
  done
  check "$name: the first step printed while it ran" \
    "[ $seen -eq 1 ] || { cat '$work/stdout' '$work/stderr' '$checkout/out/orbelin/scenario.log'; false; }"
  local groups
  groups="$(groups_under "$job" | tr '\n' ' ')"
  check "$name: the scenario in a process group of its own" "[ '$groups' != '$job ' ] && [ '${groups/$job /}' != '$groups' ]"
  if [ "$target" = group ]; then kill -s "$signal" -- "-$job"; else kill -s "$signal" "$job"; fi
  wait "$job"
  local rc=$?
  check "$name: ended by the signal" "[ $rc -eq $((128 + $(kill -l "$signal"))) ] || { echo rc $rc; cat '$work/stderr'; false; }"
  local left
  left="$(processes | while read -r pid parent group; do
    case " $groups " in *" $group "*) echo "$pid" ;; esac
  done)"
  check "$name: no process of its groups left" "[ -z '$left' ] || { echo '$left'; false; }"
  check "$name: its temporary folder removed" "[ ! -e '$checkout/out/orbelin/tmp' ]"
  check "$name: nothing new in /tmp but the X server's socket folder" \
    '[ -z "$(ls -A /tmp | grep -vx -e .X11-unix -e "${work#/tmp/}")" ] || { ls -A /tmp; false; }'
}
interrupt "run-orbelin --headless, SIGINT to the group" INT group "$checkout/scripts/run-orbelin" --headless
interrupt "run-orbelin --headless, SIGTERM to the script" TERM script "$checkout/scripts/run-orbelin" --headless
interrupt "run-main --headless, SIGINT to the group" INT group "$checkout/scripts/run-main" --headless

[ "$failures" -eq 0 ] && echo "interrupted scenario: all checks passed"
exit "$failures"
