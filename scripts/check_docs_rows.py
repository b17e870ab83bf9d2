#!/usr/bin/env python3
"""The rows of the docs that carry a figure, each against the assertion it quotes.

    python3 scripts/check_docs_rows.py [file.md...]      (the files default to docs/*.md)

A table whose last column is "shown by" and which has an "asserts" column is checked row by row.
The "asserts" cell of a row holds one of:

  - claims, separated by ";", each naming its figures, its test and the assertion it quotes:
        `256 KiB`, `16,384` in `JsonBound.SomeTest`: `EXPECT_EQ(kTask.bytes, 256 * 1024u)`
  - "no figure: why", for a rule without a figure of its own;
  - "not shown: why" (or an empty cell with "not shown: why" in "shown by"), for a figure no
    single assertion holds.

Each claim must hold all of this, and the message for one that does not says which part failed:
  - the test is one the row's "shown by" names, and the sources define it;
  - the quote is in that test's own body: from its TEST/TEST_F/TEST_P line to the brace that closes
    its body, comments left out, every run of blanks and line breaks read as one blank (none next
    to a bracket); a parameterized test's body holds also its suite's INSTANTIATE_TEST_SUITE_P in
    the same file and the table of cases that instantiation names (`ValuesIn(kCases)`). Nothing
    else of the file counts: not its fixture, not another test, not a helper it calls;
  - the quote is an assertion from its macro on (`EXPECT_...(` or `ASSERT_...(`, whole or cut
    short after the figure, never inside a word or a number), or a case of a table (a braced element of a list: after "{", ","
    or "(") from its opening brace on or up to its closing brace;
  - each figure is in what the quote asserts (the macro's arguments, not the message streamed
    after it; the case), written as a test writes it (`10 s` as 10s, seconds(10), 10000ms or
    10000; `256 KiB` as 262144, 256 * 1024 or 256_KiB; `16,384` as 16384), or the quoted part
    names a constant (`kName`, `Scope::kName`, or a name that starts with a capital; in the test's
    own body, any `const` it defines) as what it compares (an argument of the assertion or a field
    of the case, through a cast or a unit of time; not one nested in a call or an initializer,
    which is an input) whose definition (in the test's body or file, or outside the tests) holds
    the figure, directly or through a constant it names
    (`kRequestBodyLimit = JsonLimits::kTask.bytes` with `kTask{256 * 1024, ...}`);
  - each figure is in the row's value, written as the claim writes it: its "value" cell (or its
    "bytes" and "values" cells, or its "code") where the table has one, else a cell before
    "asserts" other than a "constant" column; a bare number counts only where no unit follows it
    ("64" is not in "64 KiB"). A quoted text (`"Retry-After: 1"`) is looked for without its quotes
    in any of the row's cells before "asserts", and as it stands in the assertion.
  - "not shown: why" may follow the claims, for a figure of the row that none of them holds.
Exit status 0 when every row holds, 1 when one does not (each printed with its file and line).
"""
import os
import re
import sys

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

# The tables whose rows carry figures and so must have an "asserts" column: every table of a file
# listed with None, else the tables under the listed "## " sections of the file (a pair: only the
# table of that section whose first column is so headed).
CARRYING_FIGURES = {
    "limits.md": None,
    "orchestrator.md": ["Exit codes", ("What the loader refuses", "refused"), ("What the loader refuses", "the trial")],
    "task-service.md": ["Who is admitted", "The order a place is given", "What a caller reads", "The port",
                        "What holds under load"],
    "node-exchanges.md": ["Deadlines", "Name lookups"],
    "platform.md": ["What holds"],
    "logging.md": ["What the log quotes of outside text"],
}

TEST_START = re.compile(r"^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\(\s*(\w+)\s*,\s*(\w+)\s*\)", re.M)
CLAIM = re.compile(r"((?:`[^`]+`\s*,\s*)*`[^`]+`)\s+in\s+`(?:\w+/)?([A-Z]\w*\.[A-Z]\w*)`\s*:\s*`([^`]+)`")
VALUE_HEADERS = ("value", "bytes", "values", "code")
ASSERTION = re.compile(r"(?:EXPECT|ASSERT)_[A-Z_]+\(")


def without_comments(text):
    """Comments go, string and character literals stay (an assertion may compare with a text)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"' or (c == "'" and not (i and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def squeeze(text):
    """Every run of blanks as one blank, none next to a bracket or before a comma or semicolon."""
    text = re.sub(r"\s+", " ", text)
    text = re.sub(r" ?([()\[\]{}]) ?", r"\1", text)
    return re.sub(r" ([,;])", r"\1", text).strip()


def closing(text, start):
    """The index past the bracket that closes the one at `start`, skipping literals; len(text) if none."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    depth, i, n = 0, start, len(text)
    while i < n:
        c = text[i]
        if c == '"' or (c == "'" and not (i and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            continue
        if c in pairs:
            depth += 1
        elif c in pairs.values():
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return n


def is_test_file(path):
    parts = path.replace(os.sep, "/").split("/")
    return "tests" in parts or "bench" in parts or "fuzz" in parts or parts[-1].endswith(("Tests.cpp", "Test.cpp"))


class Sources:
    """The tree's C++ sources, read once: each test's own body, and the constants' definitions."""

    def __init__(self, top):
        self.top = top
        self.files = {}
        for folder, dirs, names in os.walk(top):
            dirs[:] = [d for d in dirs if not d.startswith(".") and d != "build"]
            for name in names:
                if name.endswith((".cpp", ".h", ".hpp", ".cc")):
                    path = os.path.join(folder, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        self.files[os.path.relpath(path, top)] = f.read()
        self._tests = None
        self._definitions = {}
        self.wanted = None

    def tests(self):
        """Suite.Name -> [(file, squeezed body)] for the tests of the files that define one of
        `wanted` (every file when it is None)."""
        if self._tests is not None:
            return self._tests
        self._tests = {}
        names = None if self.wanted is None else {w.split(".")[-1] for w in self.wanted}
        for path, raw in self.files.items():
            if not path.endswith(".cpp") or not TEST_START.search(raw):
                continue
            if names is not None and not any(n in raw for n in names):
                continue
            text = without_comments(raw)
            instantiations = {}
            for m in re.finditer(r"\bINSTANTIATE_(?:TEST_SUITE|TEST_CASE|TYPED_TEST_SUITE)_P\(\s*\w+\s*,\s*(\w+)", text):
                # The instantiation from its macro to its closing parenthesis.
                open_at = text.find("(", m.start())
                part = text[m.start():closing(text, open_at)]
                for table in re.findall(r"\bValuesIn\(\s*(\w+)\s*\)", part):
                    cases = re.search(r"^[^\n;]*\b" + table + r"\s*(?:\[\s*\])?\s*=\s*\{", text, re.M)
                    if cases:
                        part += "\n" + text[cases.start():closing(text, cases.end() - 1)]
                instantiations.setdefault(m.group(1), []).append(part)
            for m in TEST_START.finditer(text):
                open_at = text.find("{", closing(text, text.find("(", m.start())))
                if open_at < 0:
                    continue
                body = text[m.start():closing(text, open_at)]
                if m.group(1) in ("TEST_P", "TYPED_TEST_P"):
                    body += "\n" + "\n".join(instantiations.get(m.group(2), []))
                self._tests.setdefault(m.group(2) + "." + m.group(3), []).append((path, squeeze(body)))
        return self._tests

    def definitions(self, name, test_file=None):
        """The definitions of a constant outside the tests, or in the test's own file when one is
        given: `kName = ...;`, `Type kName{...};`, an enumerator `kName = 5,` or
        `#define kName ...`, each from the start of its line."""
        if (name, test_file) in self._definitions:
            return self._definitions[(name, test_file)]
        found = []
        pattern = re.compile(r"(?<![\w.>:])(?:\w+::)*" + re.escape(name) + r"\s*(=(?!=)|\{)|#define\s+" + re.escape(name) + r"\b")
        for path, raw in self.files.items():
            if (path != test_file if test_file else is_test_file(path)) or name not in raw:
                continue
            for m in pattern.finditer(raw):
                line_start = raw.rfind("\n", 0, m.start()) + 1
                line = raw[line_start:raw.find("\n", m.start()) if raw.find("\n", m.start()) >= 0 else len(raw)]
                if m.group(0).startswith("#define"):
                    found.append((path, line))
                    continue
                before = raw[line_start:m.start()]
                enumerator = before.strip() == "" and m.group(1).startswith("=")
                if not (enumerator or re.search(r"\b(const|constexpr|constinit)\b", before)):
                    continue
                if m.group(1) == "{":
                    end = closing(raw, m.end() - 1)
                else:
                    end, depth = m.end(), 0
                    while end < len(raw):
                        c = raw[end]
                        if c in "([{":
                            depth += 1
                        elif c in ")]}":
                            if depth == 0:
                                break
                            depth -= 1
                        elif c in ";," and depth == 0:
                            break
                        end += 1
                found.append((path, without_comments(raw[line_start:end])))
        self._definitions[(name, test_file)] = found
        return found


NUMBER = r"(?<![\w.])%s(?:[uUlLzZ]{1,3})?(?![\w.])"
CHRONO = {"milliseconds": 1, "seconds": 1000, "minutes": 60000, "hours": 3600000}


def figure_patterns(figure):
    """The ways a test writes a figure (`256 KiB`, `10 s`, `4 minutes`, `1237`), or None."""
    m = re.fullmatch(r"(\d[\d,]*)\s*(KiB|MiB|GiB|B|bytes?|ms|s|seconds?|minutes?|hours?)?", figure)
    if not m:
        return None
    n, unit = int(m.group(1).replace(",", "")), m.group(2) or ""
    # As the docs write it, as a line the program logs may ("in 60 s", "16 KiB").
    forms = [r"(?<![\w.])%d %s(?!\w)" % (n, re.escape(unit))] if unit else []
    if unit in ("", "B", "byte", "bytes"):
        forms.append(NUMBER % n)
        if n >= 1024 and n % 1024 == 0:  # 16,384 as 16 * 1024
            forms.append(r"(?<![\w.])%d(?:[uUlLzZ]{1,3})?\s*\*\s*1024(?:[uUlLzZ]{1,3})?(?![\w.])" % (n // 1024))
    elif unit in ("KiB", "MiB", "GiB"):
        power = {"KiB": 1, "MiB": 2, "GiB": 3}[unit]
        forms.append(NUMBER % (n * 1024 ** power))
        forms.append(r"(?<![\w.])%d(?:[uUlLzZ]{1,3})?\s*\}?\s*<<\s*%d(?!\d)" % (n, 10 * power))  # 128 << 20
        suffix = r"(?:[uUlLzZ]{1,3})?"
        factors = ([] if n == 1 else [str(n)]) + ["1024"] * power  # 1 MiB as 1024 * 1024
        forms.append(r"(?<![\w.])" + (suffix + r"\s*\*\s*").join(factors) + suffix + r"(?![\w.])")
        forms.append(NUMBER % (str(n) + "_" + unit))
    else:
        ms = n * {"ms": 1, "s": 1000, "second": 1000, "seconds": 1000, "minute": 60000, "minutes": 60000,
                  "hour": 3600000, "hours": 3600000}[unit]
        for count, chrono, suffix in [(ms, "milliseconds", "ms"), (ms / 1000, "seconds", "s"),
                                      (ms / 60000, "minutes", "min"), (ms / 3600000, "hours", "h")]:
            if count != int(count):
                continue
            count = int(count)
            forms.append(NUMBER % (str(count) + suffix))
            forms.append(r"\b%s\s*[({]\s*%d\s*[)}]" % (chrono, count))
            if count >= 100:  # a bare count of milliseconds or seconds, long enough not to be a stray one
                forms.append(NUMBER % count)
    return [re.compile(f) for f in forms]


def holds(text, figure):
    """Whether a text (digit separators read as the number) holds the figure as a test writes it."""
    text = re.sub(r"(?<=\d)'(?=\d)", "", text)
    # `std::chrono::seconds kName{5}` holds 5 s as seconds(5) would.
    text = re.sub(r"\b(milliseconds|seconds|minutes|hours)\s+\w+\s*\{\s*(\d+)\s*\}", r"\1(\2)", text)
    if figure.startswith('"'):
        return figure[1:-1] in text
    return any(p.search(text) for p in figure_patterns(figure))


def constant_names(text):
    names = re.findall(r"(?<![\w.>])(?:\w+::)*(k[A-Z]\w*|[A-Z][A-Za-z0-9_]*)\b(?!\s*\()", text)
    return list(dict.fromkeys(names))


TRANSPARENT = re.compile(r"(?:\w+_cast\s*<[^<>]*(?:<[^<>]*>[^<>]*)*>|(?:std::)?(?:chrono::)?(?:milliseconds|seconds|minutes|hours)"
                         r"|(?:std::)?u?int\d+_t|(?:std::)?size_t)\s*$")


def compared(part):
    """What an assertion's arguments or a case compare: the part with every bracket that is not a
    cast or a unit of time taken out together with what it holds (`EXPECT_EQ(x, kLimit)`,
    `static_cast<DWORD>(ERROR_X)`, `{49, kCode}` keep their constant; `Parse(Nested(kDepth))`,
    `{{"bodySize", tooLarge}}` do not: an input, not what is compared)."""
    out, depth, i = [], 0, 0
    if part.startswith("{"):
        part = part[1:]
    while i < len(part):
        c = part[i]
        if c in "([{" and not (c == "(" and TRANSPARENT.search(part[:i])):
            end = closing(part, i)
            i = end
            continue
        out.append(c)
        i += 1
    return "".join(out)


def held_by_constant(sources, text, figure, body="", test_file=None, depth=0, seen=None):
    """A constant the text names whose definition, in the test's own body or file or outside the
    tests, holds the figure (through up to three others)."""
    seen = set() if seen is None else seen
    names = constant_names(text)
    # A constant of the test's own (`const std::string limitText = ...;`) may have any name.
    names += [n for n in dict.fromkeys(re.findall(r"(?<![\w.>])([a-z_]\w*)\b(?!\s*\()", text)) if n not in names]
    for name in names:
        if name in seen:
            continue
        seen.add(name)
        own = [("the test", m.group(0)) for m in re.finditer(
            r"\b(?:const|constexpr)\b[^;{}]*?\b" + re.escape(name) + r"\s*(?:=(?!=)[^;]*|\{[^;]*\})", body)]
        if name[0].islower() and not re.match(r"k[A-Z]", name):
            found = own
        else:
            found = own + (sources.definitions(name, test_file) if test_file else []) + sources.definitions(name)
        for path, definition in found:
            if holds(definition, figure):
                return "%s (%s)" % (name, path)
            if depth < 3:
                via = held_by_constant(sources, definition.split("=", 1)[-1] if "=" in definition
                                       else definition, figure, body, None, depth + 1, seen)
                if via:
                    return "%s via %s" % (name, via)
    return None


def case_opening(body, close):
    """The brace that opens the one at `close`, skipping literals; -1 if none."""
    stack, i = [], 0
    while i <= close:
        c = body[i]
        if c == '"' or (c == "'" and not (i and body[i - 1].isalnum())):
            j = i + 1
            while j < len(body) and body[j] != c:
                j += 2 if body[j] == "\\" else 1
            i = j + 1
            continue
        if c == "{":
            stack.append(i)
        elif c == "}" and stack:
            opening = stack.pop()
            if i == close:
                return opening
        i += 1
    return -1


def is_case(body, opening):
    """A brace that opens an element of a list (after "{", "," or "("): a case of a table."""
    before = re.sub(r"[\w:]+$", "", body[:opening].rstrip()).rstrip()  # a typed case: Step{...}
    return bool(before) and before[-1] in "{,("


def asserted_part(body, at, quote):
    """What the quote found at `at` asserts: an assertion's arguments, or the part of a case it
    quotes (from the case's opening brace, or up to its closing one); None for neither."""
    after = body[at + len(quote):at + len(quote) + 1]
    if re.match(r"[\w'.]", after) and re.match(r"[\w'.]", quote[-1]):
        return None  # cut inside a word or a number: `EXPECT_EQ(x, 30` of `EXPECT_EQ(x, 300)`
    if ASSERTION.match(quote):
        open_at = body.find("(", at)
        end = closing(body, open_at)
        return body[open_at + 1:min(end - 1, at + len(quote))]
    if quote.startswith("{") and is_case(body, at):
        return body[at:min(closing(body, at), at + len(quote))]
    if quote.endswith("}"):
        opening = case_opening(body, at + len(quote) - 1)
        # The case may be quoted from its type's name: `Case{1603, "..."}`.
        if 0 <= opening and (opening <= at or re.fullmatch(r"[\w:]+", body[at:opening])) and is_case(body, opening):
            return quote
    return None


def cells(line):
    return [c.strip() for c in re.split(r"(?<!\\)\|", line.strip().strip("|"))]


def says_why(cell, prefix):
    return re.match(re.escape(prefix) + r": \S", cell) is not None


def check_claim(sources, fail, shown_tests, words, figures, test, quote):
    claim = "%s in `%s`" % (", ".join(figures), test)
    if test not in shown_tests:
        fail("%s: `%s` is not among the tests its \"shown by\" names" % (claim, test))
        return
    bodies = sources.tests().get(test)
    if not bodies:
        fail("%s: no source defines the test %s" % (claim, test))
        return
    wanted = squeeze(quote.replace("\\|", "|"))
    if not ASSERTION.match(wanted) and not wanted.startswith("{") and not wanted.endswith("}"):
        fail("%s: the quote is neither an assertion from its macro (EXPECT_...( or ASSERT_...() nor a case "
             "of a table from its \"{\" or up to its \"}\": `%s`" % (claim, quote))
        return
    parts = []
    for path, body in bodies:
        at = body.find(wanted)
        while at >= 0:
            part = asserted_part(body, at, wanted)
            if part is not None:
                parts.append((part, body, path))
            at = body.find(wanted, at + 1)
    if not parts and any(wanted in body for _, body in bodies):
        fail("%s: the quote is in the test's body, but not from the start of an assertion or a case, or it "
             "stops inside a word or a number: `%s`" % (claim, quote))
        return
    if not parts:
        elsewhere = [name for name, found in sources.tests().items() if name != test
                     and any(wanted in body for _, body in found)]
        hint = (" (it is in %s)" % ", ".join(sorted(elsewhere)[:3])) if elsewhere else ""
        fail("%s: the quote is not in the test's own body as an assertion or a case%s: `%s`" % (claim, hint, quote))
        return
    for figure in figures:
        if not figure.startswith('"') and figure_patterns(figure) is None:
            fail("%s: `%s` is no figure (\"10 s\", \"256 KiB\", \"1237\", \"16,384\", or a quoted text)" % (claim, figure))
            continue
        if not any(holds(part, figure) for part, _, _ in parts):
            via = next((v for part, body, path in parts
                        for v in [held_by_constant(sources, compared(part), figure, body, path)] if v), None)
            if not via:
                fail("%s: what the quote asserts holds no %s, nor compares a constant defined with it: `%s`"
                     % (claim, figure, quote))
                continue
        said = figure[1:-1] if figure.startswith('"') else figure
        stated = words[1] if figure.startswith('"') else words[0]
        # A bare number is not the number of a size or a time ("64" is not in "64 KiB").
        unit = r"(?!\s*(?:KiB|MiB|GiB|bytes?|B|ms|s|seconds?|minutes?|hours?|days?)\b)" if re.fullmatch(r"[\d,]+", said) else ""
        if (said not in stated) if figure.startswith('"') else \
                not re.search(r"(?<![\w.])" + re.escape(said) + r"(?!\w|[.,]\d)" + unit, stated):
            fail("%s: the row's value (its \"value\" cells, else its cells before \"asserts\") does not state %s"
                 % (claim, said))


def check(top, docs):
    sources = Sources(top)
    failures, work = [], []
    for path in docs:
        rel = os.path.relpath(path, top)
        rel = path if rel.startswith("..") else rel
        header, section = None, ""
        sections = CARRYING_FIGURES.get(os.path.basename(path), ())
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        for line_number, line in enumerate(lines, 1):
            if line.startswith("## "):
                section = line[3:].strip()
            if not line.startswith("|"):
                header = None
                continue
            row = cells(line)
            if header is None:
                header = row
                required = sections is None or section in sections or (section, header[0]) in sections
                if required and header[-1] == "shown by" and "asserts" not in header:
                    failures.append("%s:%d: a table whose rows carry figures without an \"asserts\" column"
                                    % (rel, line_number))
                continue
            if all(set(c) <= set("-: ") for c in row):
                continue
            if header[-1] != "shown by" or "asserts" not in header:
                continue
            where = "%s:%d (%s)" % (rel, line_number, row[0][:50])
            if len(row) != len(header):
                failures.append("%s: %d cells where the header has %d (a \"|\" in a quote is written \"\\|\")"
                                % (where, len(row), len(header)))
                continue

            def fail(what, where=where):
                failures.append("%s: %s" % (where, what))

            shown, asserted = row[-1], row[header.index("asserts")]
            # The row's value: its "value" (or "bytes" and "values") cells where the table has
            # them, else its words before "asserts".
            value_columns = [h for h in header if h in VALUE_HEADERS] or \
                [h for h in header if h not in ("asserts", "shown by", "constant")]
            words = " ".join(c for h, c in zip(header, row) if h in value_columns).replace("`", "")
            # A quoted text (the words a line or an answer holds) may be anywhere in the row's words.
            words = (words, " ".join(c for h, c in zip(header, row)
                                     if h not in ("asserts", "shown by", "constant")).replace("`", ""))
            for cell, name in ((shown, "shown by"), (asserted, "asserts")):
                for prefix in ("not shown", "no figure"):
                    if cell.startswith(prefix) and not says_why(cell, prefix):
                        fail("\"%s\" says \"%s\" without why (\"%s: ...\")" % (name, prefix, prefix))
            if shown.startswith("not shown") and not asserted:
                continue
            if asserted.startswith(("not shown", "no figure")):
                if not re.search(r"`(?:\w+/)?[A-Z]\w*\.[A-Z]\w*`", shown):
                    fail("names no test in \"shown by\" and does not say why there (\"not shown: ...\")")
                continue
            if not asserted:
                fail("an empty \"asserts\": quote the assertion (`FIGURE` in `Suite.Test`: `EXPECT_...`), "
                     "or say \"no figure: why\" or \"not shown: why\"")
                continue
            claims = list(CLAIM.finditer(asserted))
            rest = CLAIM.sub("", asserted).strip(" ;")
            # What no claim holds may follow them: "; not shown: why".
            if rest and not (claims and says_why(rest, "not shown")):
                fail("\"asserts\" holds words that are no claim (`FIGURE` in `Suite.Test`: `EXPECT_...`, "
                     "separated by \";\"): %s" % rest[:80])
            shown_tests = set(re.findall(r"`(?:\w+/)?([A-Z]\w*\.[A-Z]\w*)`", shown))
            for m in claims:
                figures = re.findall(r"`([^`]+)`", m.group(1))
                work.append((fail, shown_tests, words, figures, m.group(2), m.group(3)))
    # Only the files that define a test some claim names are read as tests.
    sources.wanted = {item[4] for item in work}
    for fail, shown_tests, words, figures, test, quote in work:
        check_claim(sources, fail, shown_tests, words, figures, test, quote)
    return failures


def main(argv):
    docs = argv or sorted(os.path.join(TOP, "docs", n) for n in os.listdir(os.path.join(TOP, "docs"))
                          if n.endswith(".md"))
    failures = check(TOP, docs)
    for failure in failures:
        print("  " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
