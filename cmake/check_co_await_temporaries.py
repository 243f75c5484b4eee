#!/usr/bin/env python3
"""Finds lambdas written inside a co_await expression that capture by value.

GCC 12 destroys such a temporary twice: a captured shared_ptr loses a count and its object is
freed while still in use, which no ordinary test sees. Such a lambda is bound to a named local
first (see src/foundation/runtime.hpp). Reference captures and `this` are safe to destroy twice.
Usage: check_co_await_temporaries.py DIR...
"""
import pathlib
import re
import sys

CAPTURE = re.compile(r"\[([^\[\]]*)\]\s*(?:\(|\{|mutable\b|->)")


def strip_comments_and_strings(text):
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def by_value(captures):
    for item in (part.strip() for part in captures.split(",")):
        if not item or item in ("&", "this") or item.startswith("&"):
            continue
        return item
    return None


def co_await_expressions(text):
    for match in re.finditer(r"\bco_await\b", text):
        depth, j = 0, match.end()
        while j < len(text):
            ch = text[j]
            if ch in "({[":
                depth += 1
            elif ch in ")}]":
                if depth == 0:
                    break
                depth -= 1
            elif ch == ";" and depth == 0:
                break
            j += 1
        yield match.start(), text[match.end():j]


def main(dirs):
    found = []
    for root in dirs:
        for path in sorted(pathlib.Path(root).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h"):
                continue
            text = strip_comments_and_strings(path.read_text(encoding="utf-8", errors="replace"))
            for start, expr in co_await_expressions(text):
                for capture in CAPTURE.finditer(expr):
                    # Only a lambda, not an index or an attribute.
                    before = expr[: capture.start()].rstrip()
                    if before and (before[-1].isalnum() or before[-1] in "_)]"):
                        continue
                    item = by_value(capture.group(1))
                    if item:
                        line = text.count("\n", 0, start) + 1
                        found.append(f"{path}:{line}: a lambda capturing `{item}` by value inside co_await")
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} lambda(s) to bind to a named local before the co_await")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or ["."]))
