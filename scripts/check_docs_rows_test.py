#!/usr/bin/env python3
"""Tries the docs check (`scripts/check-docs-tests.sh --limits`) on a copy of the tree.

    python3 scripts/check_docs_rows_test.py [--check script] [file.md...]
                                             (the files default to docs/*.md)

The copy holds the docs, the scripts and the C++ sources. The check must pass on it as it is, and
refuse every claim of every row (`FIGURE` in `Suite.Test`: `QUOTE`) after each of these changes,
made to every row at once in one run of the check per change (a row's claims are judged each on
its own, so one run tells them apart by the line and figure the check names):
  - the row pointed at another test: the claim's test, in "asserts" and "shown by", replaced by
    the test of another row (one whose body does not hold the quote);
  - the figure changed by one digit in the row's value cell;
  - the figure changed by one digit in the test's assertion alone (the quote no longer in it);
  - the figure changed by one digit in the test's assertion and in the row's quote alike, the
    value cell left as it was (a figure a constant holds: the constant's definition changed);
  - the quoted assertion removed from the test.
The check is run as a program, so any version of it can be tried. Exit status 0 when every change
was refused and the tree as it is passed, 1 otherwise (each change let through printed).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
CLAIM = re.compile(r"((?:`[^`]+`\s*,\s*)*`[^`]+`)\s+in\s+`(?:\w+/)?([A-Z]\w*\.[A-Z]\w*)`\s*:\s*`([^`]+)`")
SOURCES = (".cpp", ".h", ".hpp", ".cc")
VALUE_HEADERS = ("value", "bytes", "values", "code")


def copy_tree(into):
    def ignore(folder, names):
        keep = []
        for name in names:
            path = os.path.join(folder, name)
            if name.startswith(".") or name == "build":
                continue
            if os.path.isdir(path) or name.endswith(SOURCES + (".md", ".sh", ".py")):
                keep.append(name)
        return [n for n in names if n not in keep]
    shutil.copytree(TOP, into, ignore=ignore, symlinks=True)


def cells(line):
    return [c.strip() for c in re.split(r"(?<!\\)\|", line.strip().strip("|"))]


class Claim:
    def __init__(self, doc, line, header, row, figures, test, quote):
        self.doc, self.line, self.header, self.row = doc, line, header, row
        self.figures, self.test, self.quote = figures, test, quote

    def where(self):
        return "%s:%d %s in %s" % (self.doc, self.line, ", ".join(self.figures), self.test)


def claims_of(top, docs):
    found = []
    for doc in docs:
        header = None
        with open(os.path.join(top, doc), encoding="utf-8") as f:
            for number, line in enumerate(f.read().split("\n"), 1):
                if not line.startswith("|"):
                    header = None
                    continue
                row = cells(line)
                if header is None:
                    header = row
                    continue
                if "asserts" not in header or len(row) != len(header) or header[-1] != "shown by":
                    continue
                for m in CLAIM.finditer(row[header.index("asserts")]):
                    found.append(Claim(doc, number, header, row, re.findall(r"`([^`]+)`", m.group(1)),
                                       m.group(2), m.group(3)))
    return found


def run_check(top, docs):
    result = subprocess.run(["bash", os.path.join(top, "scripts", "check-docs-tests.sh"), "--limits"]
                            + [os.path.join(top, d) for d in docs], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def refused(output, claim):
    """Whether the check's output names the claim's row and one of its figures."""
    mark = "%s:%d " % (claim.doc, claim.line)
    return any(mark in line and any(f.strip('"') in line for f in claim.figures) for line in output.split("\n"))


def one_digit_changed(text):
    """The text with its first digit turned to the next one (9 to 8), or None without a digit."""
    m = re.search(r"\d", text)
    if not m:
        return None
    digit = int(m.group(0))
    return text[:m.start()] + str(digit + 1 if digit < 9 else 8) + text[m.end():]


def quote_pattern(quote):
    """The quote as a pattern over the source: blanks and line breaks as the check reads them."""
    out = []
    for ch in re.sub(r"\s+", " ", quote.replace("\\|", "|")).strip():
        if ch == " ":
            out.append(r"\s+")
        elif ch in "()[]{},;":
            out.append(r"\s*" + re.escape(ch) + r"\s*")
        else:
            out.append(re.escape(ch))
    return re.compile("".join(out))


def test_span(text, test):
    """Where the test lies in its file: from its TEST line to the next test's (a parameterized
    test's instantiation and table of cases follow it there), or the whole file."""
    suite, name = test.split(".")
    m = re.search(r"^[ \t]*(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\(\s*%s\s*,\s*%s\s*\)" % (suite, name), text, re.M)
    if not m:
        return 0, len(text)
    following = re.compile(r"^[ \t]*(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\(", re.M).search(text, m.end())
    return m.start(), following.start() if following else len(text)


def find_quote(sources, claim):
    """(file, match) of the claim's quote in its test's file, the test's own part first."""
    pattern = quote_pattern(claim.quote)
    for path, text in sources.items():
        suite, name = claim.test.split(".")
        if name not in text or not re.search(r"\(\s*%s\s*,\s*%s\s*\)" % (suite, name), text):
            continue
        start, end = test_span(text, claim.test)
        m = pattern.search(text, start, end) or pattern.search(text)
        if m:
            return path, m
    return None, None


def figure_numbers(figure):
    """The numbers a test may write a figure with: 256 KiB as 256, 262144 or 1024; 10 s as 10 or
    10000; a quoted text's own numbers."""
    if figure.startswith('"'):
        return {int(x) for x in re.findall(r"\d+", figure)}
    m = re.fullmatch(r"(\d[\d,]*)\s*(\w*)", figure)
    if not m:
        return set()
    n, unit = int(m.group(1).replace(",", "")), m.group(2)
    numbers = {n}
    if unit in ("KiB", "MiB", "GiB"):
        numbers.add(n * 1024 ** {"KiB": 1, "MiB": 2, "GiB": 3}[unit])
        if n == 1:
            numbers.add(1024)  # 1 MiB as 1024 * 1024
    ms = n * {"ms": 1, "s": 1000, "seconds": 1000, "minute": 60000, "minutes": 60000, "hour": 3600000,
              "hours": 3600000}.get(unit, 0)
    numbers |= {ms // d for d in (1, 1000, 60000, 3600000) if ms and ms % d == 0}
    if unit == "" and n % 1024 == 0:
        numbers.add(n // 1024)
    return numbers


def figure_spans(match, claim):
    """The runs of digits inside the matched quote that write one of the claim's figures."""
    for figure in claim.figures:
        at = match.group(0).find(figure[1:-1]) if figure.startswith('"') else -1
        if at >= 0 and not re.search(r"\d", figure):
            return [(match.start() + at, match.start() + at + 1)]  # a text: its first letter
    numbers = set()
    for figure in claim.figures:
        numbers |= figure_numbers(figure)
    return [(match.start() + m.start(), match.start() + m.end()) for m in re.finditer(r"\d[\d']*", match.group(0))
            if int(m.group(0).replace("'", "")) in numbers]


def changed_at(text, spans):
    """The text with the first digit of each span turned to the next one (9 to 8), a letter to
    another."""
    for start, _ in sorted(spans, reverse=True):
        if text[start].isdigit():
            digit = int(text[start])
            new = str(digit + 1 if digit < 9 else 8)
        else:
            new = "x" if text[start] != "x" else "y"
        text = text[:start] + new + text[start + 1:]
    return text


def constant_definition(sources, claim, own_file, text=None, depth=0):
    """(file, index of a digit) in the definition of a constant the quote names (one of the test's
    own, one of its file, or one outside the tests, followed through the constants a definition
    names) where one of the numbers that write the claim's figure stands: where a figure held by a
    constant is changed."""
    numbers = set()
    for figure in claim.figures:
        numbers |= figure_numbers(figure)
    text = claim.quote if text is None else text
    own_start, own_end = test_span(sources[own_file], claim.test)
    names = re.findall(r"(?<![\w.>])(?:\w+::)*(k[A-Z]\w*|[A-Z][A-Za-z0-9_]*)\b(?!\s*\()", text)
    names += re.findall(r"(?<![\w.>])([a-z_]\w*)\b(?!\s*\()", text)
    for name in dict.fromkeys(names):
        local = name[0].islower() and not re.match(r"k[A-Z]", name)
        pattern = re.compile(r"(?<![\w.>:])" + re.escape(name) + r"\s*(?:=(?!=)|\{)([^;]*)")
        places = [(own_file, sources[own_file], own_start, own_end)]
        if not local:
            places += [(own_file, sources[own_file], 0, len(sources[own_file]))]
            places += [(path, body, 0, len(body)) for path, body in sorted(sources.items())]
        for path, body, start, end in places:
            parts = path.replace(os.sep, "/").split("/")
            if path != own_file and ("tests" in parts or "bench" in parts or "fuzz" in parts) or name not in body:
                continue
            for m in pattern.finditer(body, start, end):
                before = body[body.rfind("\n", 0, m.start()) + 1:m.start()]
                if not re.search(r"\b(const|constexpr|constinit)\b", before) and (before.strip() or local):
                    continue  # not a constant's definition (a type named before a brace, say)
                for number in re.finditer(r"\d[\d']*", m.group(1)):
                    if int(number.group(0).replace("'", "")) in numbers:
                        return path, m.start(1) + number.start()
                if depth < 3:
                    found = constant_definition(sources, claim, own_file, m.group(1), depth + 1)
                    if found[0]:
                        return found
    return None, None


def main(argv):
    # --check PATH tries another version of the check (the landed one, say) on the copy.
    check = None
    if argv[:1] == ["--check"]:
        check, argv = os.path.abspath(argv[1]), argv[2:]
    docs = argv or ["docs/" + n for n in sorted(os.listdir(os.path.join(TOP, "docs"))) if n.endswith(".md")]
    failures = []
    with tempfile.TemporaryDirectory(prefix="docs-check-") as scratch:
        top = os.path.join(scratch, "tree")
        copy_tree(top)
        if check:
            shutil.copy(check, os.path.join(top, "scripts", "check-docs-tests.sh"))
        sources = {}
        for folder, _, names in os.walk(top):
            for name in names:
                if name.endswith(SOURCES):
                    path = os.path.join(folder, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        sources[path] = f.read()
        doc_text = {}
        for doc in docs:
            with open(os.path.join(top, doc), encoding="utf-8") as f:
                doc_text[doc] = f.read()
        claims = claims_of(top, docs)
        if not claims:
            print("check_docs_rows_test: no row quotes an assertion in %s" % ", ".join(docs))
            return 1

        status, output = run_check(top, docs)
        if status != 0:
            print("check_docs_rows_test: the check refuses the tree as it is:\n" + output)
            return 1

        def try_change(what, expected, docs_changes, source_changes):
            """Writes the changed lines and sources, runs the check, puts everything back."""
            touched_docs = {}
            for claim, new_line in docs_changes:
                lines = touched_docs.setdefault(claim.doc, doc_text[claim.doc].split("\n"))
                lines[claim.line - 1] = new_line(lines[claim.line - 1])
            for doc, lines in touched_docs.items():
                with open(os.path.join(top, doc), "w", encoding="utf-8") as f:
                    f.write("\n".join(lines))
            for path, text in source_changes.items():
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            status, output = run_check(top, docs)
            for claim in expected:
                if not refused(output, claim):
                    failures.append("%s: let through: %s" % (what, claim.where()))
            for doc in touched_docs:
                with open(os.path.join(top, doc), "w", encoding="utf-8") as f:
                    f.write(doc_text[doc])
            for path in source_changes:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(sources[path])

        # The row pointed at another row's test, one whose body does not hold the quote.
        changes = []
        tests = sorted({c.test for c in claims})
        for claim in claims:
            others = [t for t in tests if t != claim.test and t.split(".")[0] != claim.test.split(".")[0]]
            other = others[(claims.index(claim) * 7) % len(others)] if others else None
            if other:
                changes.append((claim, lambda line, c=claim, o=other: line.replace("`%s`" % c.test, "`%s`" % o)))
        try_change("pointed at another test", [c for c, _ in changes], changes, {})

        # The figure changed by one digit in the row's value cell (every cell of the row's words,
        # where the table has no value column: they are its value).
        changes = []
        for claim in claims:
            value_columns = [i for i, h in enumerate(claim.header) if h in VALUE_HEADERS]
            words = [i for i, h in enumerate(claim.header) if h not in ("asserts", "shown by", "constant")]
            text = claim.figures[0].startswith('"')
            figure = claim.figures[0].strip('"')
            pattern = re.compile(re.escape(figure) if text else r"(?<![\w.])" + re.escape(figure) + r"(?!\w|[.,]\d)")
            cells_to_change = [i for i in (words if text or not value_columns else value_columns)
                               if pattern.search(claim.row[i])]
            if not cells_to_change:
                failures.append("no value cell states %s: %s" % (figure, claim.where()))
                continue

            def change(line, cells_to_change=cells_to_change, pattern=pattern):
                parts = re.split(r"((?<!\\)\|)", line)
                # parts: "", "|", cell 0, "|", cell 1, ...
                for cell in cells_to_change:
                    index = 2 + 2 * cell
                    parts[index] = pattern.sub(lambda m: one_digit_changed(m.group(0)) or "x" + m.group(0)[1:], parts[index])
                return "".join(parts)
            changes.append((claim, change))
        try_change("the value cell's figure changed", [c for c, _ in changes], changes, {})

        # The figure changed in the test's assertion (alone, then in the row's quote too), and
        # the assertion removed.
        located = []
        for claim in claims:
            path, match = find_quote(sources, claim)
            if not path:
                failures.append("the quote is not in the copy's sources: %s" % claim.where())
                continue
            located.append((claim, path, match))
        for what in ("the assertion's figure changed", "the assertion's figure changed in the quote too",
                     "the assertion removed"):
            changed_sources, changes, expected, definitions_changed = {}, [], [], set()
            for claim, path, match in located:
                text = changed_sources.get(path, sources[path])
                start, end = test_span(text, claim.test)
                pattern = quote_pattern(claim.quote)
                # Every occurrence in the test's part of its file: a test may assert the line twice.
                found = list(pattern.finditer(text, start, end)) or list(pattern.finditer(text))
                expected.append(claim)
                if not found:
                    continue  # another claim's change took this quote's text already
                if what == "the assertion removed":
                    for m in reversed(found):
                        # Only its brackets are left, so the code around it keeps its shape.
                        code = re.sub(r'"(?:[^"\\\n]|\\.)*"', "", m.group(0))
                        text = text[:m.start()] + re.sub(r"[^(){}\[\]]", "", code) + text[m.end():]
                    changed_sources[path] = text
                    continue
                spans = [span for m in found for span in figure_spans(m, claim)]
                if not spans:
                    # A figure a constant holds: its definition changed instead.
                    where, at = constant_definition(sources, claim, path)
                    if not where:
                        failures.append("neither the quote nor a constant it names holds the figure: %s"
                                        % claim.where())
                        continue
                    if what.endswith("quote too"):
                        if (where, at) not in definitions_changed:
                            definitions_changed.add((where, at))
                            held = changed_sources.get(where, text if where == path else sources[where])
                            changed_sources[where] = changed_at(held, [(at, at + 1)])
                    else:
                        for m in reversed(found):
                            at = m.start() + len(m.group(0)) - len(m.group(0).lstrip())
                            text = text[:at] + "x" + text[at + 1:]
                        changed_sources[path] = text
                    continue
                changed_sources[path] = changed_at(text, spans)
                if what.endswith("quote too"):
                    m = found[0]
                    new_quote = re.sub(r"\s+", " ", changed_at(text, spans)[m.start():m.end() + (
                        len(changed_at(text, spans)) - len(text))])
                    changes.append((claim, lambda line, c=claim, q=new_quote: line.replace(
                        "`%s`" % c.quote, "`%s`" % q.replace("|", "\\|"), 1)))
            try_change(what, expected, changes, changed_sources)

    for failure in failures:
        print("  " + failure)
    print("check_docs_rows_test: %d claims, %s" % (len(claims), "%d changes let through or not made" % len(failures)
                                                    if failures else "every change refused"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
