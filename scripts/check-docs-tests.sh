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
# It also reads every row of the tables that have an "asserts" column. The tables whose rows carry
# figures must have one: every table of docs/limits.md, the exit-code tables of docs/orchestrator.md
# and the tables of docs/task-service.md with status codes, limits and times (the list
# `carrying_figures` below). A row that names tests names in its "asserts" cell what they
# assert, each in backticks, and each must be found in one of them:
#   - a constant (`kHeadReadLimit`, `JsonLimits::kTask`): its name in the test's code;
#   - a figure (`10 s`, `256 KiB`, `2 minutes`, `1237`, `16,384`): inside the arguments of an
#     EXPECT_*/ASSERT_* of the test, or in a row of its table of cases (a line that opens with "{"
#     or ends with "},"), written as a test writes it (10s, seconds(10), 10000ms, 262144,
#     256 * 1024, 1024 * 1024 for 1 MiB, 120000 for a time of 3 digits or more); a figure of one
#     digit is refused, as any test holds one: the row names its constant instead;
#   - a quoted text (`"'5.000000' days"`): inside an assertion's arguments as it stands.
# A number elsewhere in the test (a Content-Length, an input, a comment) does not count. A row whose
# "shown by" starts "not shown: " says why and is let through; a row whose "asserts" starts
# "no figure: " is a rule without a figure of its own and says why (each of the two must say why
# after its colon). A test's source is its body, up to the next test of its file (so a
# parameterized test's instantiation after it counts), with the table of cases that instantiation
# names (`ValuesIn(kCases)`) and its fixture when the same file defines them, its comments left out.
#
#   scripts/check-docs-tests.sh --limits [file.md...]   only these rows (no build needed); the
#                                                         files default to docs/*.md
#
# Exit status: 0 when every reference exists and every row of the limits holds; 1 when one does
# not (each printed with its file and line); 77 (CTest's skip) when one is missing but some test
# program is not built, so the list is not whole and the check cannot tell.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Each row of the limits against the source of the tests it names; prints what fails, returns 1.
check_limits() {
  python3 - "$top" "$@" <<'EOF'
import os, re, sys

top = sys.argv[1]
docs = sys.argv[2:] or sorted(os.path.join(top, "docs", n) for n in os.listdir(os.path.join(top, "docs"))
                              if n.endswith(".md"))
test_start = re.compile(r"^(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\(\s*(\w+)\s*,\s*(\w+)\s*\)")

def without_comments(text):
    # Comments go, string literals stay (an assertion may compare with "501 Not Implemented").
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"' or (c == "'" and not (i and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1]); i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i); i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2); i = n if j < 0 else j + 2
        else:
            out.append(c); i += 1
    return "".join(out)

def assertions(body):
    # The arguments of every EXPECT_*/ASSERT_* in a body (what follows the closing parenthesis,
    # the message streamed to it, is no part of what is asserted).
    found = []
    for m in re.finditer(r"\b(?:EXPECT|ASSERT)_[A-Z_]+\s*\(", body):
        depth, i = 1, m.end()
        while i < len(body) and depth:
            depth += {"(": 1, ")": -1}.get(body[i], 0)
            i += 1
        found.append(body[m.end():i - 1])
    # A table of cases, one braced row a line, is what a table-driven test asserts case by case.
    found += [line for line in body.split("\n") if re.match(r"\s*\{|.*\}\s*,\s*$", line)]
    return "\n".join(found)

sources = {}
for folder, dirs, files in os.walk(top):
    dirs[:] = [d for d in dirs if not d.startswith(".") and d != "build"]
    for name in files:
        if not name.endswith(".cpp"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
            # Digit separators (120'000) read as the number.
            text = re.sub(r"(?<=\d)'(?=\d)", "", f.read())
        lines = without_comments(text).split("\n")
        starts = [(i, m) for i, line in enumerate(lines) for m in [test_start.match(line)] if m]
        for k, (i, m) in enumerate(starts):
            end = starts[k + 1][0] if k + 1 < len(starts) else len(lines)
            body = "\n".join(lines[i:end])
            # The table of cases a parameterized test's instantiation names (ValuesIn(kCases)),
            # wherever its file defines it: its rows are what the test asserts case by case.
            for table in re.findall(r"\bValuesIn\(\s*(\w+)\s*\)", body):
                cases = re.search(r"^[^\n;]*\b" + table + r"\s*(?:\[\s*\])?\s*=\s*\{.*?^\};", "\n".join(lines),
                                  re.S | re.M)
                if cases:
                    body += "\n" + cases.group(0)
            # The fixture of the suite, when the file defines it: what the test calls of it counts.
            fixture = re.search(r"^(?:class|struct) " + m.group(1) + r"\b[^;]*?\{.*?^\};", "\n".join(lines[:i]),
                                re.S | re.M)
            if fixture:
                body = fixture.group(0) + "\n" + body
            sources.setdefault(m.group(1) + "." + m.group(2), []).append(body)

def cells(line):
    return [c.strip() for c in re.split(r"(?<!\\)\|", line.strip().strip("|"))]

number = r"(?<![\w.])%s(?:[uUlLzZ]{1,3})?(?![\w.])"
def figure_patterns(figure):
    """The ways a test's assertion writes a figure: `256 KiB`, `10 s`, `4 minutes`, `1237`."""
    m = re.fullmatch(r"(\d[\d,]*)\s*(KiB|MiB|GiB|B|bytes?|ms|s|minutes?|hours?)?", figure)
    if not m:
        return None
    n, unit = int(m.group(1).replace(",", "")), m.group(2) or ""
    forms = []
    if unit in ("", "B", "byte", "bytes"):
        forms.append(number % n)
        forms.append(number % figure)  # as the docs write it ("1,024")
    elif unit in ("KiB", "MiB", "GiB"):
        power = {"KiB": 1, "MiB": 2, "GiB": 3}[unit]
        forms.append(number % (n * 1024 ** power))
        suffix = r"(?:[uUlLzZ]{1,3})?"
        factors = ([] if n == 1 else [str(n)]) + ["1024"] * power  # 1 MiB as 1024 * 1024
        forms.append(r"(?<![\w.])" + (suffix + r"\s*\*\s*").join(factors) + suffix + r"(?![\w.])")
        forms.append(number % (str(n) + "_" + unit))
    else:
        ms = n * {"ms": 1, "s": 1000, "minute": 60000, "minutes": 60000, "hour": 3600000, "hours": 3600000}[unit]
        for count, chrono, suffix in [(ms, "milliseconds", "ms"), (ms / 1000, "seconds", "s"),
                                      (ms / 60000, "minutes", "min"), (ms / 3600000, "hours", "h")]:
            if count != int(count):
                continue
            count = int(count)
            forms.append(number % (str(count) + suffix))
            forms.append(r"\b%s\s*[({]\s*%d\s*[)}]" % (chrono, count))
            if count >= 100:  # a bare count of milliseconds or seconds, long enough not to be a stray one
                forms.append(number % count)
    return [re.compile(f) for f in forms]

failures = 0
def fail(where, what):
    global failures
    print("  %s: %s" % (where, what))
    failures += 1

# The tables whose rows carry figures (limits, exit and status codes, times) and so must name what
# their tests assert: every table of a file listed with None, else the tables under the listed
# "## " sections of the file.
carrying_figures = {
    "limits.md": None,
    "orchestrator.md": ["Exit codes"],
    "task-service.md": ["Who is admitted", "The order a place is given", "What a caller reads", "The port",
                        "What holds under load"],
}

def says_why(where, cell, prefix):
    """A cell that starts with its prefix ("not shown", "no figure") must say why after it."""
    if not cell.startswith(prefix):
        return False
    if not re.match(re.escape(prefix) + r": \S", cell):
        fail(where, "says \"%s\" without why (\"%s: ...\")" % (prefix, prefix))
    return True

for path in docs:
    rel = os.path.relpath(path, top)
    rel = path if rel.startswith("..") else rel
    header, section = None, ""
    sections = carrying_figures.get(os.path.basename(path), ())
    with open(path, encoding="utf-8") as f:
        for line_number, line in enumerate(f, 1):
            if line.startswith("## "):
                section = line[3:].strip()
            if not line.startswith("|"):
                header = None
                continue
            row = cells(line)
            if header is None:
                header = row
                required = sections is None or section in (sections or ())
                if required and header[-1] == "shown by" and "asserts" not in header:
                    fail("%s:%d" % (rel, line_number), "a table whose rows carry figures without an \"asserts\" column")
                continue
            if all(set(c) <= set("-: ") for c in row):
                continue
            if len(row) != len(header) or header[-1] != "shown by" or "asserts" not in header:
                continue
            shown, asserted = row[-1], row[header.index("asserts")]
            where = "%s:%d (%s)" % (rel, line_number, row[0][:60])
            if says_why(where, shown, "not shown"):
                continue
            tests = re.findall(r"`(?:\w+/)?([A-Z]\w*\.[A-Z]\w*)`", shown)
            if not tests:
                fail(where, "names no test and does not say why (\"not shown: ...\")")
                continue
            if says_why(where, asserted, "no figure"):
                continue
            wanted = re.findall(r"`([^`]+)`", asserted)
            if not wanted:
                fail(where, "names no constant or figure its tests assert (or \"no figure: ...\")")
                continue
            bodies = [body for t in tests for body in sources.get(t, [])]
            if not bodies:
                fail(where, "no source of %s" % ", ".join(tests))
                continue
            for item in wanted:
                if re.fullmatch(r"[A-Za-z_][\w:]*", item):
                    # A constant: by its name in the test's code (comments do not count).
                    name = re.compile(r"(?<![\w])" + re.escape(item.split("::")[-1]) + r"(?![\w])")
                    if not any(name.search(body) for body in bodies):
                        fail(where, "no test it names uses the constant %s" % item)
                    continue
                if item.startswith('"') and item.endswith('"'):
                    # A text the assertion quotes (a log line's figure as the program writes it).
                    if not any(item[1:-1] in assertions(body) for body in bodies):
                        fail(where, "no test it names asserts the text %s" % item)
                    continue
                patterns = figure_patterns(item)
                if patterns is None:
                    fail(where, "%r is neither a constant nor a figure (\"10 s\", \"256 KiB\", \"1237\")" % item)
                    continue
                if re.fullmatch(r"\d", item):
                    fail(where, "the figure %s is a single digit, which any test holds: name its constant" % item)
                    continue
                if not any(p.search(assertions(body)) for p in patterns for body in bodies):
                    fail(where, "no test it names asserts %s (in an EXPECT_/ASSERT_'s own arguments)" % item)
sys.exit(1 if failures else 0)
EOF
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
