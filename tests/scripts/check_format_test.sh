#!/usr/bin/env bash
# Runs scripts/check-format in a small repository of its own, with the
# tree's .clang-format: a file laid out otherwise is named and fails the
# check, a laid-out one and one under "clang-format off" pass, the
# post-quantum folder is left out, --fix lays the files out so that the
# check passes; a clang-format-14 of another version, and a folder that is
# no git checkout, are refused with one line. Arguments: scripts/check-format,
# the tree's .clang-format.
# Programs: chmod cp git grep mkdir mktemp rm wc
set -u
checker="$1"
config="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
check() { if ! eval "$2"; then echo "FAIL: $1"; failures=$((failures + 1)); fi; }

repo="$work/repo"
mkdir -p "$repo/scripts" "$repo/src" "$repo/saf_sdk/pqc"
cp "$checker" "$repo/scripts/check-format"
cp "$config" "$repo/.clang-format"
printf '%s\n' 'int twice(int x) { return 2 * x; }' >"$repo/src/laid_out.cpp"
printf '%s\n' 'int  twice ( int x )' '{' 'return 2*x ;}' >"$repo/src/not_laid_out.cpp"
printf '%s\n' '// clang-format off' 'static const int kTable[] = {' '  1,    2,' '  30,  40,' '};' \
  '// clang-format on' >"$repo/src/table.cpp"
printf '%s\n' 'int  reference ( int x ) { return x ;}' >"$repo/saf_sdk/pqc/reference.c"
git -C "$repo" init -q && git -C "$repo" add -A

out="$("$repo/scripts/check-format" 2>&1)"
check "a file laid out otherwise fails the check" '[ $? -ne 0 ]'
check "it is named" 'grep -q "src/not_laid_out.cpp" <<<"$out"'
check "a laid-out file is not named" '! grep -q "laid_out.cpp$" <<<"${out//not_laid_out.cpp/}"'
check "a table under clang-format off is not named" '! grep -q "table.cpp" <<<"$out"'
check "the post-quantum folder is left out" '! grep -q "reference.c" <<<"$out"'

"$repo/scripts/check-format" --fix >/dev/null 2>&1
out="$("$repo/scripts/check-format" 2>&1)"
check "after --fix the check passes" '[ $? -eq 0 ] || { echo "$out"; false; }'
check "--fix left the table as it was" 'grep -q "^  30,  40,$" "$repo/src/table.cpp"'
check "--fix left the post-quantum folder as it was" 'grep -q "^int  reference" "$repo/saf_sdk/pqc/reference.c"'

# A clang-format-14 that is another version.
mkdir "$work/bin"
printf '%s\n' '#!/bin/sh' 'echo "Debian clang-format version 15.0.6"' >"$work/bin/clang-format-14"
chmod +x "$work/bin/clang-format-14"
out="$(PATH="$work/bin:$PATH" "$repo/scripts/check-format" 2>&1)"
check "another version is refused" '[ $? -ne 0 ]'
check "with one line that names it" '[ "$(wc -l <<<"$out")" -eq 1 ] && grep -q "not version 14: Debian clang-format version 15.0.6" <<<"$out"'

# A copy of the tree that is no git checkout: nothing to check, which is told
# instead of the formatter waiting on standard input.
mkdir -p "$work/plain/scripts"
cp "$checker" "$work/plain/scripts/check-format"
out="$("$work/plain/scripts/check-format" </dev/null 2>&1)"
check "a folder that is no git checkout is refused" '[ $? -ne 0 ]'
check "with one line that says so" '[ "$(wc -l <<<"$out")" -eq 1 ] && grep -q "needs a git checkout" <<<"$out"'

if ((failures)); then
  echo "check-format test: $failures failed"
  exit 1
fi
echo "check-format test: all passed"
