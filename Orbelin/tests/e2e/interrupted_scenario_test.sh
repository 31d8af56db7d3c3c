#!/usr/bin/env bash
# A stop signal to the scripts that run the desktop program, as a user
# meets it: once the headless scenario has printed its first step, SIGINT
# to the job's process group (Ctrl-C) of scripts/run-orbelin --headless and
# of scripts/run-main --headless, and SIGTERM to either script alone; and
# SIGTERM to scripts/run-orbelin alone while its window is open, after the
# verification codes that the back end mailed meanwhile were printed. The
# script ends by the signal; no process of its groups or of those of what it
# ran is left; its temporary folders in out/orbelin are gone; nothing new is
# in /tmp but the X server's socket folder; and the HOME and XDG folders it
# was given stay empty.
# It runs in a mount namespace of its own whose /tmp is a fresh tmpfs (the
# other programs of the machine make theirs in the real one meanwhile), in
# a checkout of its own: the scripts, this test's tree as the optimised one
# and an out/ of its own; run-main's install and build steps do nothing. A
# checkout, a tree or a TMPDIR under /tmp stays reachable: the checkout and
# the tree are bound back at their paths over the fresh /tmp, and the test
# itself works in the fresh one. Then it runs once more, from its checkout
# and its tree bound under a /tmp of their own, with a TMPDIR there.
# Arguments: the top of the checkout, the build tree (and, from a checkout
# under /tmp, the paths the tree was built at, bound back too).
# Programs: bash cat chmod curl cut dbus-run-session find grep jq ln ls mkdir mktemp mount rm sh sleep sort tr unshare xvfb-run
set -u
case "${1:-}" in
  --in-namespace) pass=main ;;
  --under-tmp)
    # A clone and a tree under /tmp, as a newcomer who clones there has
    # them, and a TMPDIR there: the checkout and the tree bound under a
    # /tmp of this namespace's own (from descriptors taken before its
    # mount, should they be under /tmp themselves). Then this test from
    # that checkout.
    exec {from_root}<"$2" {from_tree}<"$3" || exit 1
    mount -t tmpfs tmpfs /tmp || exit 1
    clone=/tmp/clone
    mkdir -p "$clone/kelvo" "$clone/tree" "$clone/tmpdir" || exit 1
    mount --no-canonicalize --rbind "/proc/self/fd/$from_root" "$clone/kelvo" || exit 1
    mount --no-canonicalize --rbind "/proc/self/fd/$from_tree" "$clone/tree" || exit 1
    # The programs of the tree name files of the checkout and the tree by
    # the paths they were built at (their run paths among them): when those
    # are under /tmp too, they are bound back there as well.
    for kept in "$2:$from_root" "$3:$from_tree"; do
      case "${kept%:*}" in
        /tmp/*) mkdir -p "${kept%:*}" && mount --no-canonicalize --rbind "/proc/self/fd/${kept##*:}" "${kept%:*}" || exit 1 ;;
      esac
    done
    exec {from_root}<&- {from_tree}<&-
    export TMPDIR="$clone/tmpdir"
    exec "$clone/kelvo/Orbelin/tests/e2e/interrupted_scenario_test.sh" --in-tmp-clone "$clone/kelvo" "$clone/tree" \
      "$2" "$3" ;;
  --in-tmp-clone) pass="under /tmp" ;;
  *) exec unshare -Urm "$0" --in-namespace "$@" ;;
esac
root="$(cd "$2" && pwd -P)" || exit 1
tree="$(cd "$3" && pwd -P)" || exit 1

# The fresh /tmp. The old one stays reachable through a descriptor taken
# before the mount, from which a checkout or a tree there is bound back at
# its own path (the programs of the tree name files of it by their paths).
exec {old_tmp}</tmp
mount -t tmpfs tmpfs /tmp || exit 1
bound=()  # the names in the fresh /tmp that those binds made
for path in "$root" "$tree" "${@:4}"; do
  case "$path" in
    /tmp/*)
      mkdir -p "$path" && mount --no-canonicalize --rbind "/proc/self/fd/$old_tmp/${path#/tmp/}" "$path" || exit 1
      top="${path#/tmp/}"
      bound+=(-e "${top%%/*}") ;;
  esac
done
exec {old_tmp}<&-
unset TMPDIR
work="$(mktemp -d)" || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
check() { if ! eval "$2"; then echo "FAIL: $1"; failures=$((failures + 1)); fi; }

checkout="$work/checkout"
mkdir -p "$checkout/scripts" "$checkout/build" "$work/bin"
for script in run-main run-orbelin demo common.sh; do ln -s "$root/scripts/$script" "$checkout/scripts/$script"; done
ln -s "$tree" "$checkout/build/release"
printf '#!/bin/sh\nexit 0\n' >"$checkout/scripts/install-deps"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
chmod +x "$checkout/scripts/install-deps" "$work/bin/cmake"
unset DISPLAY ORBELIN_E2E_ARTIFACTS
# The invoking user's folders, which the scripts leave alone.
user="$work/user"
mkdir -p "$user/home" "$user/config" "$user/data" "$user/cache" "$user/state" "$user/runtime"
chmod 700 "$user/runtime"
export HOME="$user/home" XDG_CONFIG_HOME="$user/config" XDG_DATA_HOME="$user/data" XDG_CACHE_HOME="$user/cache" \
  XDG_STATE_HOME="$user/state" XDG_RUNTIME_DIR="$user/runtime"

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
# The pid and all its descendants, one a line.
pids_under() {  # pid
  local table pids="$1" before=""
  table="$(processes)"
  while [ "$pids" != "$before" ]; do
    before="$pids"
    pids="$(echo "$table" | while read -r pid parent group; do
      case " $pids " in *" $pid "* | *" $parent "*) echo "$pid" ;; esac
    done | sort -u | tr '\n' ' ')"
    pids="${pids% }"
  done
  echo "$pids" | tr ' ' '\n'
}
# The process groups of the pid and of all its descendants, one a line.
groups_under() {  # pid
  local pids
  pids=" $(pids_under "$1" | tr '\n' ' ') "
  processes | while read -r pid parent group; do
    case "$pids" in *" $pid "*) echo "$group" ;; esac
  done | sort -u
}
running() {  # pid: not ended
  local state
  state="$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" && [ "$state" != Z ]
}

# What every stop leaves: nothing of the groups (killed afterwards, should
# the check fail, so that the next case starts clean), of the temporary
# folders, in /tmp or in the user's folders.
after_stop() {  # name, the job's groups
  local name="$1" groups="$2" left
  left="$(processes | while read -r pid parent group; do
    case " $groups " in *" $group "*) echo "$pid" ;; esac
  done)"
  check "$name: no process of its groups left" "[ -z '$left' ] || { echo '$left'; false; }"
  for group in $groups; do kill -s KILL -- "-$group" 2>/dev/null; done
  check "$name: its temporary folders removed" \
    "[ ! -e '$checkout/out/orbelin/tmp' ] && [ ! -e '$checkout/out/orbelin/services' ]"
  check "$name: nothing new in /tmp but the X server's socket folder" \
    '[ -z "$(ls -A /tmp | grep -vx -e .X11-unix -e "${work#/tmp/}" "${bound[@]}")" ] || { ls -A /tmp; false; }'
  check "$name: the user's HOME and XDG folders left empty" \
    '[ -z "$(find "$user" -mindepth 2)" ] || { find "$user" -mindepth 2; false; }'
}

# The headless scenario, stopped once it has printed its first step.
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
  after_stop "$name" "$groups"
}

# The windowed run under an X server and a session bus of its own, as a
# desktop gives them, with a runtime folder of the desktop's own; the
# script, a job of its own there, is what the checks see. The codes that a
# sign-up and a password reset ask the back end for are printed; then
# SIGTERM to the script alone.
windowed() {
  local name="run-orbelin with a display, SIGTERM to the script"
  rm -f "$work/script"
  mkdir -p "$work/desktop"
  chmod 700 "$work/desktop"
  set -m
  XDG_RUNTIME_DIR="$work/desktop" xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
    bash -c 'set -m; "$1" & echo $! >"$0"; wait $!' "$work/script" "$checkout/scripts/run-orbelin" \
    >"$work/stdout" 2>"$work/stderr" &
  local job=$!
  set +m
  while running "$job" && [ ! -s "$work/script" ]; do sleep 0.1; done
  local script
  script="$(cat "$work/script" 2>/dev/null)"
  if [ -z "$script" ]; then
    check "$name: the script started" "cat '$work/stdout' '$work/stderr'; false"
    return
  fi
  local program=""
  while running "$job" && [ -z "$program" ]; do
    for pid in $(pids_under "$script"); do
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = Orbelin ] && program="$pid"
    done
    sleep 0.1
  done
  check "$name: Orbelin started" "[ -n '$program' ] || { cat '$work/stdout' '$work/stderr'; false; }"
  local services="$checkout/out/orbelin/services"
  ask_code() {  # the back end's code call: the body
    curl -sS --fail --noproxy '*' --cacert "$services/ca.pem" -H 'Content-Type: application/json; charset=utf-8' \
      -H 'Accept: application/json' --data "$1" "$(jq -r .biz.url "$services/ports.json")/biz/production/code"
  }
  local address body code
  for address in newcomer@example.com demo@example.com; do
    body="{\"email\": \"$address\"}"
    [ "$address" = demo@example.com ] && body="{\"email\": \"$address\", \"purpose\": \"reset\"}"
    ask_code "$body" >/dev/null
    code="$(curl -sS --fail --noproxy '*' --cacert "$services/ca.pem" \
      "$(jq -r .kms.url "$services/ports.json")/__ctl/codes?email=${address/@/%40}" | jq -r .code)"
    check "$name: the code mailed to $address printed" \
      "grep -qx 'verification code for $address: $code' '$work/stdout' || { cat '$work/stdout'; false; }"
  done
  local groups
  groups="$(groups_under "$script" | tr '\n' ' ')"
  check "$name: Orbelin in a process group of its own" \
    "[ '$groups' != '$script ' ] && [ '${groups/$script /}' != '$groups' ]"
  kill -s TERM "$script"
  wait "$job"
  local rc=$?
  check "$name: ended by the signal" "[ $rc -eq 143 ] || { echo rc $rc; cat '$work/stderr'; false; }"
  # The desktop's end: xvfb-run does not wait for its X server, and what
  # the session bus started may outlive it.
  kill -s TERM -- "-$job" 2>/dev/null
  while processes | grep -q " $job\$"; do sleep 0.1; done
  after_stop "$name" "$groups"
}

if [ "$pass" = main ]; then
  interrupt "run-orbelin --headless, SIGINT to the group" INT group "$checkout/scripts/run-orbelin" --headless
  interrupt "run-orbelin --headless, SIGTERM to the script" TERM script "$checkout/scripts/run-orbelin" --headless
  interrupt "run-main --headless, SIGINT to the group" INT group "$checkout/scripts/run-main" --headless
  interrupt "run-main --headless, SIGTERM to the script" TERM script "$checkout/scripts/run-main" --headless
  windowed
  # Once more from a checkout and a tree under /tmp.
  unshare -m "$root/Orbelin/tests/e2e/interrupted_scenario_test.sh" --under-tmp "$root" "$tree" ||
    failures=$((failures + 1))
else
  interrupt "under /tmp: run-main --headless, SIGTERM to the script" TERM script "$checkout/scripts/run-main" --headless
fi

[ "$failures" -eq 0 ] && echo "interrupted scenario ($pass): all checks passed"
exit "$failures"
