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
# It also reads every row of the tables of docs/limits.md: a row that names tests must name at
# least one whose source uses the row's constant (a name in its "constant" cell) or its figure (a
# number of its value cells, also as the bytes or the "N * 1024" a KiB or MiB figure is written
# with, a time also in seconds or milliseconds); a row that names none, or starts "not shown",
# says why ("not shown: ..."). A row with neither a constant nor a figure is not looked for. A
# test's source is its body, up to the next test of its file (so a parameterized test's
# instantiation after it counts), with its fixture when the same file defines it.
#
#   scripts/check-docs-tests.sh --limits     only the rows of docs/limits.md (no build needed)
#
# Exit status: 0 when every reference exists and every row of the limits holds; 1 when one does
# not (each printed with its file and line); 77 (CTest's skip) when one is missing but some test
# program is not built, so the list is not whole and the check cannot tell.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Each row of the limits against the source of the tests it names; prints what fails, returns 1.
check_limits() {
  python3 - "$top" <<'EOF'
import os, re, sys

top = sys.argv[1]
limits = os.path.join(top, "docs", "limits.md")
test_start = re.compile(r"^(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\(\s*(\w+)\s*,\s*(\w+)\s*\)")
sources = {}
for folder, dirs, files in os.walk(top):
    dirs[:] = [d for d in dirs if not d.startswith(".") and d != "build"]
    for name in files:
        if not name.endswith(".cpp"):
            continue
        path = os.path.join(folder, name)
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().split("\n")
        starts = [(i, m) for i, line in enumerate(lines) for m in [test_start.match(line)] if m]
        for k, (i, m) in enumerate(starts):
            end = starts[k + 1][0] if k + 1 < len(starts) else len(lines)
            body = "\n".join(lines[i:end])
            # The fixture of the suite, when the file defines it: what the test calls of it counts.
            fixture = re.search(r"^(?:class|struct) " + m.group(1) + r"\b[^;]*?\{.*?^\};", "\n".join(lines[:i]),
                                re.S | re.M)
            if fixture:
                body = fixture.group(0) + "\n" + body
            # Digit separators (120'000) read as the number.
            body = re.sub(r"(?<=\d)'(?=\d)", "", body)
            sources.setdefault(m.group(1) + "." + m.group(2), []).append(body)

def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]

def figures(text):
    forms = set()
    for number, unit in re.findall(r"(\d[\d,]*)\s*(KiB|MiB|GiB|minutes?|s\b|ms\b)?", text):
        n = int(number.replace(",", ""))
        forms.add(str(n))
        forms.add(number.rstrip(","))  # as the docs write it ("1,024"), as a test's text may
        if unit in ("KiB", "MiB", "GiB"):
            power = {"KiB": 1, "MiB": 2, "GiB": 3}[unit]
            forms.add(str(n * 1024 ** power))
            forms.add(" * ".join([str(n)] + ["1024"] * power))
        elif unit.startswith("minute"):
            forms.update({str(n * 60), str(n * 60000)})
        elif unit == "s":
            forms.add(str(n * 1000))
    return forms

failures = 0
header = None
with open(limits, encoding="utf-8") as f:
    for number, line in enumerate(f, 1):
        if not line.startswith("|"):
            header = None
            continue
        row = cells(line)
        if header is None:
            header = row
            continue
        if all(set(c) <= set("-: ") for c in row):
            continue
        if len(row) != len(header) or header[-1] != "shown by" or "constant" not in header:
            continue
        shown = row[-1]
        tests = re.findall(r"`(?:\w+/)?([A-Z]\w*\.[A-Z]\w*)`", shown)
        where = "docs/limits.md:%d (%s)" % (number, row[0])
        if shown.startswith("not shown"):
            if not re.match(r"not shown: \S", shown):
                print("  %s: says \"not shown\" without why (\"not shown: ...\")" % where)
                failures += 1
            continue
        if not tests:
            print("  %s: names no test and does not say why (\"not shown: ...\")" % where)
            failures += 1
            continue
        constants = set()
        for name in re.findall(r"`([^`]+)`", row[header.index("constant")]):
            if re.fullmatch(r"[A-Za-z_][\w:]*", name):
                constants.add(name)
                constants.add(name.split("::")[-1])
        values = " ".join(row[1:header.index("past it")]) if "past it" in header else row[1]
        wanted = [re.compile(r"(?<![\w.])" + re.escape(c) + r"(?![\w])") for c in constants]
        wanted += [re.compile(r"(?<![\w.])" + re.escape(f) + r"(?![\w.])") for f in figures(values)]
        bodies = [body for t in tests for body in sources.get(t, [])]
        if not wanted:
            continue  # a rule without a figure or a constant of its own: nothing to look for
        if not bodies:
            print("  %s: no source of %s" % (where, ", ".join(tests)))
            failures += 1
        elif not any(w.search(body) for w in wanted for body in bodies):
            print("  %s: no test it names uses %s" % (where, ", ".join(sorted(constants | figures(values))) or "its figure"))
            failures += 1
sys.exit(1 if failures else 0)
EOF
}

limits_ok=true
limits_report=$(check_limits 2>&1) || limits_ok=false
if [ "$limits_ok" = false ]; then
  echo "check-docs-tests: rows of docs/limits.md whose tests do not show them:"
  echo "$limits_report"
fi
if [ "${1:-}" = "--limits" ]; then
  [ "$limits_ok" = true ] || exit 1
  echo "check-docs-tests: every row of docs/limits.md is shown by a test it names, or says why not"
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
