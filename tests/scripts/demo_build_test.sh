#!/usr/bin/env bash
# scripts/demo in a checkout whose optimised tree lacks the demo, as in a
# fresh clone: it installs what is missing, configures and builds with
# KELVO_JOBS jobs (default: the processors), then runs the demo; once the
# tree has it, it runs the demo alone. A stop signal during the build
# (SIGINT, SIGTERM or SIGHUP to the script alone, or SIGINT to its job's
# group as Ctrl-C sends it) stops the build too: the script ends by that
# signal and nothing of the build is left. install-deps and cmake are
# stand-ins that note their calls; the build step blocks when told to
# (BLOCK), else it makes a stand-in demo. Argument: the top of the checkout.
# Programs: cat chmod cp cut grep ln mkdir mktemp nproc rm sleep
set -u
root="$1"
work="$(mktemp -d)" || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
check() { if ! eval "$2"; then echo "FAIL: $1"; failures=$((failures + 1)); fi; }

checkout="$work/checkout"
release="$checkout/build/release"
mkdir -p "$checkout/scripts" "$release" "$work/bin"
ln -s "$root/scripts/demo" "$root/scripts/common.sh" "$checkout/scripts/"
export CALLS="$work/calls" BUILDER="$work/builder" RELEASE="$release" PROGRAM="$work/program"
printf '#!/bin/sh\necho install-deps >>"$CALLS"\n' >"$checkout/scripts/install-deps"
# The demo and the stand-in services that the build makes: a program that
# prints its name and arguments.
printf '#!/bin/sh\necho "${0##*/} $*"\n' >"$PROGRAM"
printf '%s\n' '#!/bin/sh' 'echo "cmake $*" >>"$CALLS"' '[ "$1" = --build ] || exit 0' \
  'if [ -n "${BLOCK:-}" ]; then echo $$ >"$BUILDER"; exec sleep infinity; fi' \
  'mkdir -p "$RELEASE/Orbelin" "$RELEASE/local_services"' \
  'cp "$PROGRAM" "$RELEASE/Orbelin/orbelin-demo"' \
  'cp "$PROGRAM" "$RELEASE/local_services/kelvo-local-services"' >"$work/bin/cmake"
chmod +x "$checkout/scripts/install-deps" "$work/bin/cmake" "$PROGRAM"
echo "a report" >"$work/report.txt"
export PATH="$work/bin:$PATH"

running() {  # pid: not ended (an ended process stays a zombie until waited for)
  local state
  state="$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" && [ "$state" != Z ]
}

# A stop signal while the build runs.
interrupt() {  # name, the signal, to the group or the script
  local name="$1" signal="$2" target="$3"
  rm -f "$CALLS" "$BUILDER"
  set -m  # a process group of its own, as a shell's job
  BLOCK=1 "$checkout/scripts/demo" "$work/report.txt" "$work/out" >"$work/stdout" 2>"$work/stderr" &
  local job=$!
  set +m
  while running "$job" && [ ! -s "$BUILDER" ]; do sleep 0.1; done
  check "$name: the build started" "[ -s '$BUILDER' ] || { cat '$work/stdout' '$work/stderr'; false; }"
  local builder
  builder="$(cat "$BUILDER" 2>/dev/null)"
  if [ "$target" = group ]; then kill -s "$signal" -- "-$job"; else kill -s "$signal" "$job"; fi
  wait "$job"
  local rc=$?
  check "$name: ended by the signal" "[ $rc -eq $((128 + $(kill -l "$signal"))) ] || { echo rc $rc; cat '$work/stderr'; false; }"
  check "$name: the build stopped" "! running '$builder'"
  [ -z "$builder" ] || kill -s KILL "$builder" 2>/dev/null
  check "$name: the demo did not run, and its folder is not made" \
    "! grep -q '^orbelin-demo' '$work/stdout' && [ ! -e '$work/out' ]"
}
interrupt "SIGTERM to the script" TERM script
interrupt "SIGINT to the script" INT script
interrupt "SIGHUP to the script" HUP script
interrupt "SIGINT to the job's group" INT group

# The build, with the number of jobs KELVO_JOBS gives, else the processors'.
build() {  # name, KELVO_JOBS (empty: not set), the number of jobs the build gets
  local name="$1"
  rm -rf "$CALLS" "$release"/*
  if [ -n "$2" ]; then
    KELVO_JOBS="$2" "$checkout/scripts/demo" "$work/report.txt" "$work/out" >"$work/stdout" 2>"$work/stderr"
  else
    (unset KELVO_JOBS; "$checkout/scripts/demo" "$work/report.txt" "$work/out" >"$work/stdout" 2>"$work/stderr")
  fi
  local rc=$?
  check "$name: exit 0" "[ $rc -eq 0 ] || { cat '$work/stderr'; false; }"
  check "$name: installs, configures, then builds with $3 jobs" "[ \"\$(cat '$CALLS')\" = \"install-deps
cmake --preset release -S $checkout
cmake --build $release --target orbelin-demo -j $3\" ] || { cat '$CALLS'; false; }"
  check "$name: then the demo runs" "grep -qx 'orbelin-demo $work/report.txt $work/out' '$work/stdout'"
}
build "KELVO_JOBS not set" "" "$(nproc)"
build "KELVO_JOBS=3" 3 3

rm -f "$CALLS"
"$checkout/scripts/demo" "$work/report.txt" "$work/out" >"$work/stdout" 2>"$work/stderr"
check "built: the demo runs alone" "[ ! -e '$CALLS' ] && grep -qx 'orbelin-demo $work/report.txt $work/out' '$work/stdout'"

[ "$failures" -eq 0 ] && echo "demo build: all checks passed"
exit "$failures"
