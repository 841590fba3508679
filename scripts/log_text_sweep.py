#!/usr/bin/env python3
"""Checks that the log texts quoted in design documents are in the code.

Every double-quoted text of the Markdown documents given that holds a
printf conversion is looked for in the string literals of the C and C++
sources under the source folders (adjacent literals joined, <inttypes.h>
macros read as their conversions). Integer conversions match whatever their
length and signedness (%i, %lld and PRIu64 alike); every other conversion,
%p{error} above all, must be the same. Prints each text that is missing,
with the heading it stands under, and a count per kind; exits 1 when a
%p{error} text is missing (or, with --all, any text).

    scripts/log_text_sweep.py [--all] [--src DIR ...] DOC.md ...
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
# A text quoted in a document: ASCII double quotes on one line.
QUOTED = re.compile(r'"((?:[^"\\\n]|\\.)*%(?:[^"\\\n]|\\.)*)"')
HEADING = re.compile(r"^#+\s+(.*)$")
# A conversion: %% is no conversion; %p{name} keeps its name.
CONVERSION = re.compile(r"%(%|p\{[a-z_0-9]+\}|[-+ #0']*(?:\d+|\*)?(?:\.(?:\d+|\*))?(hh|h|ll|l|j|z|t|L|q)?([a-zA-Z]))")
INTEGER = set("diouxXc")
# A string literal (with an optional encoding prefix) or a PRI/SCN macro
# between literals.
TOKEN = re.compile(r'(?:u8|u|U|L)?"((?:[^"\\\n]|\\.)*)"|\b(PRI[diouxX](?:8|16|32|64|MAX|PTR|FAST\d+|LEAST\d+))\b|'
                   r'(//[^\n]*|/\*.*?\*/)|(\s+)|(.)', re.S)
# What the logger adds to a text: an assertion's prefix and expression, a
# rate limit's count of lines left out.
ADDED = (re.compile(r"^(?:event_error: )?(?:Assert failed: )?[^:%]*(?:==|!=)[^:%]*: "),
         re.compile(r" \(%d lines suppressed since last line %lld ms ago\)$"))
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "'": "'", "0": "\0", "a": "\a", "e": "\x1b"}


def unescape(text):
    return re.sub(r"\\(x[0-9a-fA-F]+|[0-7]{1,3}|.)",
                  lambda m: ESCAPES.get(m.group(1), m.group(1)) if len(m.group(1)) == 1 and not m.group(1).isdigit()
                  else chr(int(m.group(1)[1:], 16)) if m.group(1)[0] == "x" else chr(int(m.group(1), 8)), text)


def literals(source):
    """The file's string literals, adjacent ones (and macros between them)
    joined into one."""
    out, current = [], None
    for m in TOKEN.finditer(source):
        literal, macro, comment, space = m.group(1), m.group(2), m.group(3), m.group(4)
        if literal is not None:
            current = (current or "") + unescape(literal)
        elif macro is not None:
            current = (current or "") + "%" + ("ll" + macro[3] if macro.endswith("64") else macro[3])
            # the "%" stands in the literal before the macro: drop the double
            current = current.replace("%%ll", "%ll").replace("%%" + macro[3], "%" + macro[3])
        elif comment is not None or space is not None:
            continue
        else:
            if current is not None:
                out.append(current)
            current = None
    if current is not None:
        out.append(current)
    return out


def normalise(text):
    """Integer conversions as one kind, everything else as written."""
    def one(m):
        if m.group(1) == "%":
            return "%%"
        if m.group(1).startswith("p{"):
            return "%" + m.group(1)
        kind = m.group(3)
        if kind in INTEGER and kind != "c":
            return "%<int>"
        return "%" + kind
    return CONVERSION.sub(one, text)


def code_texts(folders):
    texts = []
    for folder in folders:
        for root, dirs, files in os.walk(folder):
            dirs[:] = [d for d in dirs if d not in ("build", ".git")]
            for name in files:
                if not name.endswith(SOURCE_SUFFIXES) or name.endswith("_test.cpp"):
                    continue
                with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                    texts.extend(normalise(t) for t in literals(f.read()) if "%" in t)
    return "\x00".join(texts)


def built_from_pattern(text, patterns):
    """Whether a code text with %s in it gives this text (a document may
    quote the text as logged, with a name filled in)."""
    wanted = normalise(text)
    for pattern in patterns:
        parts = pattern.split("%s")
        # Mostly fixed text, and names without conversions filled in.
        if 2 * sum(len(p) for p in parts) < len(wanted) or not wanted.startswith(parts[0]):
            continue
        if re.fullmatch("[^%]*?".join(re.escape(part) for part in parts), wanted, re.S):
            return True
    return False


def quoted_texts(documents):
    """(heading, text) of every quoted text with a conversion, in order."""
    for path in documents:
        heading = os.path.basename(path)
        with open(path, encoding="utf-8") as f:
            for line in f:
                h = HEADING.match(line)
                if h:
                    heading = h.group(1)
                    continue
                # Code spans hold names and examples, not texts.
                for m in QUOTED.finditer(re.sub(r"`[^`]*`", "", line)):
                    text = m.group(1)
                    if CONVERSION.search(text.replace("%%", "")):
                        for added in ADDED:
                            text = added.sub("", text)
                        yield heading, text.replace("\\n", "\n").replace('\\"', '"')


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--src", action="append", help="source folder (default: base, codecs, phone, tools)")
    ap.add_argument("--all", action="store_true", help="fail on any missing text, not only %%p{error} ones")
    ap.add_argument("documents", nargs="+")
    args = ap.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    folders = args.src or [os.path.join(root, d) for d in ("base", "codecs", "phone", "tools")]
    code = code_texts(folders)
    patterns = [t for t in code.split("\x00") if "%s" in t]
    checked = missing = 0
    error_checked = error_missing = 0
    seen = set()
    for heading, text in quoted_texts(args.documents):
        if text in seen:
            continue
        seen.add(text)
        checked += 1
        has_error = "%p{error}" in text
        error_checked += has_error
        if normalise(text) in code or built_from_pattern(text, patterns):
            continue
        missing += 1
        error_missing += has_error
        # The code's likely form: the error printed another way.
        near = has_error and any(normalise(text.replace("%p{error}", c)) in code for c in ("%s", "%d"))
        print("%s%s: %r%s" % ("[error] " if has_error else "", heading.split(":")[0], text,
                              " (in the code with the error as %s or %d)" if near else ""))
    print("%d texts checked, %d missing; %d with %%p{error}, %d of them missing" %
          (checked, missing, error_checked, error_missing))
    return 1 if error_missing or (args.all and missing) else 0


if __name__ == "__main__":
    sys.exit(main())
