#!/usr/bin/env bash
# Runs scripts/check-programs on small scripts and install lists of its own:
# it must name a program a script runs without declaring it, a declared
# program that is not installed, and one whose package the install list
# lacks and which is not Essential, a program run inside an array's values;
# quotes, comments, the array values themselves and case patterns are no
# commands; a program reached through links (c++ through the alternatives)
# belongs to the first package on the way; a file a script sources from its
# folder is checked too. Argument: scripts/check-programs.
# Programs: cat chmod grep mktemp rm
set -u
checker="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
check() { if ! eval "$2"; then echo "FAIL: $1"; failures=$((failures + 1)); fi; }

# An install list in the form of scripts/install-deps, with a comment that
# holds parentheses inside the list.
printf '%s\n' 'packages=(' '  cmake' '  # programs (of the scripts)' '  jq' ')' >"$work/install-with-jq"
printf '%s\n' 'packages=(' '  cmake' ')' >"$work/install-without-jq"

script() {  # name, then its lines after the shebang
  local name="$1"
  shift
  printf '%s\n' '#!/usr/bin/env bash' "$@" >"$work/$name"
  chmod +x "$work/$name"
}
run() {  # install list, scripts...
  local list="$1"
  shift
  "$checker" --packages "$work/$list" "${@/#/$work/}" >"$work/out" 2>&1
}

script clean \
  '# Programs: jq sed' \
  'value="$(jq -r .a "$1" | sed "s/x/y/")"' \
  'echo "then rm it; cp (not run)"  # and mv' \
  'case "$value" in' \
  '  install|remove) echo "$value" ;;' \
  '  *) printf "%s\n" "$value" ;;' \
  'esac' \
  'helper() { echo helper; }' \
  'helper'
run install-with-jq clean
check "clean script passes" '[ $? -eq 0 ] || { cat "$work/out"; false; }'

run install-without-jq clean
check "a package missing from the list fails" '[ $? -ne 0 ]'
check "it names the program and its package" 'grep -q "needs jq from package jq" "$work/out"'
check "an Essential package passes" '! grep -q "sed" "$work/out"'

script undeclared \
  '# Programs: jq' \
  'x="$(grep -c a "$1")"' \
  'for f in *; do [[ -f "$f" ]] && wc -l "$f"; done'
run install-with-jq undeclared
check "undeclared programs fail" '[ $? -ne 0 ]'
check "inside a substitution in quotes" 'grep -q "undeclared runs grep" "$work/out"'
check "after a test" 'grep -q "undeclared runs wc" "$work/out"'
check "one line per fault" '[ "$(grep -c . "$work/out")" -eq 2 ] || { cat "$work/out"; false; }'

script arrays \
  '# Programs: jq' \
  'names=(' \
  '  cmake  # the first word of a line here is no command' \
  '  "$(basename "$1")"' \
  ')' \
  'names+=(sed "$(jq -r .b "$1")")'
run install-with-jq arrays
check "a substitution in array values is read" '[ $? -ne 0 ] && grep -q "arrays runs basename" "$work/out"'
check "array values are no commands" '[ "$(grep -c . "$work/out")" -eq 1 ] || { cat "$work/out"; false; }'

# c++ is /usr/bin/c++ -> /etc/alternatives/c++ -> /usr/bin/g++ (package g++)
# -> x86_64-linux-gnu-g++-<version> (package g++-<version>).
printf '%s\n' 'packages=(' '  g++' ')' >"$work/install-g++"
script compiler '# Programs: c++'
run install-g++ compiler
check "a link's first owned step names the package" '[ $? -eq 0 ] || { cat "$work/out"; false; }'
printf '%s\n' 'packages=(' '  cmake' ')' >"$work/install-no-g++"
run install-no-g++ compiler
check "and that package must be listed" '[ $? -ne 0 ] && grep -q "needs c++ from package g++," "$work/out"'

# A file sourced from the script's folder: its functions are the script's,
# it may call the script's own, and its programs are its own line's.
printf '%s\n' '# Programs: jq' 'shared() { jq -r .a "$1"; wc -l "$1"; callback; }' >"$work/shared.sh"
script sourcing \
  '# Programs: dirname' \
  'source "$(dirname "$0")/shared.sh"' \
  'callback() { echo called; }' \
  'shared "$1"'
run install-with-jq sourcing
check "a sourced file is checked with its own line" '[ $? -ne 0 ] && grep -q "shared.sh runs wc" "$work/out"'
check "its functions and its sourcer's are known" '[ "$(grep -c . "$work/out")" -eq 1 ] || { cat "$work/out"; false; }'

script missing '# Programs: kelvo-no-such-program'
run install-with-jq missing
check "a program that is not installed fails" '[ $? -ne 0 ] && grep -q "kelvo-no-such-program, which is not installed" "$work/out"'

[ "$failures" -eq 0 ] && echo "check-programs: all checks passed"
exit "$failures"
