# What the scripts that build and run other programs share; each sources
# it with source "$(dirname "$0")/common.sh".
#
#  - build_jobs prints the number of jobs to build and test with:
#    KELVO_JOBS, or the number of processors when it is not set.
#  - run_child COMMAND... runs a command in a process group of its own, its
#    standard input /dev/null, and waits until no process of that group is
#    left; its status is the command's. start_child and await_child do the
#    same in two steps (a redirection given to start_child is the child's),
#    await_child calling a function of the script's every 0.2 s meanwhile
#    when it names one.
#
# From the first child on, SIGINT, SIGTERM or SIGHUP to the script is passed
# on to the running child's whole group, the script waits until none of it
# is left and then ends by the signal it got (its EXIT trap runs). Bash runs
# a trap only once a foreground command has ended, so the child runs in the
# background, in a group of its own: there SIGINT is not ignored as in a
# background job without one, so that the programs it runs keep their own
# handling, and a signal to the group reaches all of them (ninja and its
# compilers under cmake, the X server and the session bus under xvfb-run).
# The group gets SIGTERM whatever the signal: the session bus's daemon
# removes its socket on SIGTERM alone. What outlives the group's leader by
# 10 s is killed.
# Programs: nproc sleep

build_jobs() {
  local jobs="${KELVO_JOBS-}"
  if [[ -z "$jobs" ]]; then
    nproc
  elif [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "$jobs"
  else
    echo "${0##*/}: KELVO_JOBS must be a whole number of jobs from 1 on, not '$jobs'" >&2
    return 2
  fi
}

child=""         # the running child's process group (its leader's pid)
child_poll=""    # the function await_child calls meanwhile
child_leader_ended=0

# True while a process of the child's group has not ended; sets
# child_leader_ended. An ended process stays a zombie until its parent waits
# for it, and a zombie still counts for kill -0, so the states are read from
# /proc.
child_group_running() {
  local stat fields running=1
  child_leader_ended=1
  for stat in /proc/[0-9]*/stat; do
    { read -r fields <"$stat"; } 2>/dev/null || continue
    fields=(${fields##*) })  # after the command's name, which may hold anything: state, parent, group
    if [[ "${fields[0]}" != Z && "${fields[2]}" == "$child" ]]; then
      running=0
      [[ "$stat" != "/proc/$child/stat" ]] || child_leader_ended=0
    fi
  done
  return "$running"
}

# Waits until no process of the child's group is left, calling child_poll
# meanwhile.
child_await_group() {
  local after_leader=0
  while child_group_running; do
    [[ -z "$child_poll" ]] || "$child_poll"
    if ((child_leader_ended)); then
      after_leader=$((after_leader + 1))
      ((after_leader != 50)) || kill -s KILL -- "-$child" 2>/dev/null || true
    fi
    sleep 0.2
  done
  [[ -z "$child_poll" ]] || "$child_poll"
}

child_stop() {  # the signal's name
  trap '' INT TERM HUP
  if [[ -n "$child" ]]; then
    kill -s TERM -- "-$child" 2>/dev/null || true
    child_await_group
    wait "$child" 2>/dev/null || true
    child=""
  fi
  trap - "$1"
  kill -s "$1" "$$"
}

start_child() {  # the command and its arguments
  local signal
  for signal in INT TERM HUP; do
    trap "child_stop $signal" "$signal"
  done
  set -m  # a process group of its own
  "$@" </dev/null &
  child=$!
  set +m
}

# True while the child's leader has not ended.
child_leader_running() {
  local fields
  { read -r fields <"/proc/$child/stat"; } 2>/dev/null || return 1
  fields=(${fields##*) })
  [[ "${fields[0]}" != Z ]]
}

await_child() {  # [the function to call meanwhile]
  local status=0
  child_poll="${1:-}"
  if [[ -n "$child_poll" ]]; then
    while child_leader_running; do
      "$child_poll"
      sleep 0.2
    done
  fi
  wait "$child" || status=$?
  child_await_group
  child=""
  child_poll=""
  return "$status"
}

run_child() {  # the command and its arguments
  start_child "$@"
  await_child
}
