#!/usr/bin/env bash
# Checks that every test the documentation names exists in the built test list, so that a renamed
# or removed test cannot leave a "shown by" cell pointing at nothing.
#
#   scripts/check-docs-tests.sh [build folder] [ctest program]
#
# A test reference is a backticked `Suite.Name` in docs/*.md or README.md (both parts start with a
# capital letter and hold letters, digits and underscores only), as the "shown by" columns write
# them. The built list is what `ctest -N` lists in the build folder (default build/asan), each
# name reduced to its suite and test: a component's prefix ("Registry.") goes, and so do the
# instantiation and the index or parameter name of parameterized and typed tests
# ("Inst/Suite.Name/3", "Inst/Suite.Name/SymbolicLink", "Suite/0.Name").
# CTest discovers a program's tests when it first runs after the program was built, so inside a
# CTest run the listing only reads what that discovery wrote.
#
# It also reads every row of the tables that have an "asserts" column, with
# scripts/check_docs_rows.py (its header says the rule in full). A row that carries a figure
# quotes in "asserts" the assertion that shows it and names its test:
#     `256 KiB` in `Suite.Name`: `EXPECT_EQ(limit, 256 * 1024u)`
# and the check finds that quote in that test's own body (its TEST line to its closing brace; for
# a parameterized test also its instantiation and the table of cases it names), the figure in what
# the quote asserts (or in the definition of a constant the quote names) and in the row's own words.
# A row with a figure no single assertion holds says "not shown: why"; a rule without a figure
# says "no figure: why". The tables whose rows carry figures must have the column (the list
# CARRYING_FIGURES there). scripts/check_docs_rows_test.py tries the check on a copy of the tree,
# each row pointed at another test, its figure changed in the row and in the test, its assertion
# removed (the CTest test docs.EveryWrongRowIsRefused).
#
#   scripts/check-docs-tests.sh --limits [file.md...]   only these rows (no build needed); the
#                                                         files default to docs/*.md
#
# Exit status: 0 when every reference exists and every row of the limits holds; 1 when one does
# not (each printed with its file and line); 77 (CTest's skip) when one is missing but some test
# program is not built, so the list is not whole and the check cannot tell.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Each row of the limits against the tests it quotes; prints what fails, returns 1.
check_limits() {
  python3 "$top/scripts/check_docs_rows.py" "$@"
}

limits_ok=true
if [ "${1:-}" = "--limits" ]; then
  limits_report=$(check_limits "${@:2}" 2>&1) || limits_ok=false
else
  limits_report=$(check_limits 2>&1) || limits_ok=false
fi
if [ "$limits_ok" = false ]; then
  echo "check-docs-tests: rows whose tests do not assert what they name:"
  echo "$limits_report"
fi
if [ "${1:-}" = "--limits" ]; then
  [ "$limits_ok" = true ] || exit 1
  echo "check-docs-tests: every row with an \"asserts\" cell is asserted by a test it names, or says why not"
  exit 0
fi

build=${1:-$top/build/asan}
ctest=${2:-ctest}

[ -d "$build" ] || { echo "check-docs-tests: no build folder $build" >&2; exit 1; }

shopt -s nullglob
docs=("$top"/docs/*.md "$top"/README.md)
reference='`[A-Z][A-Za-z0-9_]*\.[A-Z][A-Za-z0-9_]*`'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

grep -ohE "$reference" "${docs[@]}" | tr -d '`' | sort -u >"$work/named"

if ! (cd "$build" && "$ctest" -N) >"$work/listing" 2>"$work/errors"; then
  echo "check-docs-tests: '$ctest -N' failed in $build:" >&2
  cat "$work/errors" >&2
  exit 1
fi
# "  Test  #12: Registry.RegistryTest.Name" -> "RegistryTest.Name"; "Inst/Suite.Name/3" and
# "Inst/Suite.Name/Fifo" -> "Suite.Name"; "Suite/0.Name" -> "Suite.Name". A test's name never
# holds a "/" or a ".", so what follows its "/" is the parameter's.
sed -nE 's/^ *Test +#[0-9]+: +//p' "$work/listing" |
  awk '{
    n = split($0, part, ".")
    if (n < 2) next
    test = part[n]
    sub(/\/.*$/, "", test)
    suite = part[n - 1]
    sub(/\/[0-9]+$/, "", suite)
    sub(/^.*\//, "", suite)
    print suite "." test
  }' | sort -u >"$work/built"

built=$(wc -l <"$work/built")
if [ "$built" -eq 0 ]; then
  echo "check-docs-tests: ctest lists no tests in $build (configured with ORV_BUILD_TESTS=ON?)" >&2
  exit 1
fi

comm -23 "$work/named" "$work/built" >"$work/missing"
named=$(wc -l <"$work/named")
if [ ! -s "$work/missing" ]; then
  echo "check-docs-tests: all $named tests named in the docs exist ($built tests built)"
  [ "$limits_ok" = true ] || exit 1
  exit 0
fi

echo "check-docs-tests: tests named in the docs that the build does not have:"
sed 's/.*/`&`/' "$work/missing" >"$work/patterns"
grep -noF -f "$work/patterns" "${docs[@]}" | sed "s|^$top/||; s|^|  |"

not_built=$(grep -oE '[A-Za-z0-9_]+_NOT_BUILT' "$work/listing" | sort -u || true)
if [ -n "$not_built" ]; then
  echo "check-docs-tests: some test programs are not built, so the list is not whole:" $not_built
  exit 77
fi
exit 1
