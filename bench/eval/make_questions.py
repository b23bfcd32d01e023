#!/usr/bin/env python3
"""Builds retrieval questions from the documentation comments of a source tree.

    make_questions.py c|go|py ROOT [--count N] [--seed S] > questions.jsonl

Each question is the one-line summary of a documented function, with the
function's own name and every identifier-looking word taken out, and its
answer is the file that defines the function. Kinds:

  c   kernel-doc summaries: "/**" then " * name - summary" above a definition
  go  doc comments "// Name does ..." directly above "func" or "type"
  py  first docstring line of a "def" or "class"

Files are chosen the way the benchmarks cut the corpus: text files of at most
128 KiB, no directories starting with "." or named "testdata". A file gives at
most one question, so that large files do not dominate; the sample is
deterministic for a seed.
"""
import json
import os
import random
import re
import sys

MAX_FILE_BYTES = 131072
MIN_WORDS = 4


def files(root, exts):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith(".") and d != "testdata")
        for f in sorted(filenames):
            if not f.endswith(exts):
                continue
            p = os.path.join(dirpath, f)
            try:
                if os.path.getsize(p) > MAX_FILE_BYTES or not os.path.isfile(p):
                    continue
                with open(p, "rb") as fh:
                    data = fh.read()
                text = data.decode("utf-8")
            except (OSError, UnicodeDecodeError):
                continue
            if "\0" in text:
                continue
            yield os.path.relpath(p, root), text


IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def clean(summary, name):
    """The summary as a user would ask it: no code, no identifiers."""
    summary = re.sub(r"`[^`]*`", " ", summary)
    summary = re.sub(r"[@%&#]\w+(->\w+|\.\w+)*", " ", summary)  # @arg, %CONST, &struct
    summary = re.sub(r"\w+\(\)", " ", summary)  # call()
    words = []
    for w in re.split(r"\s+", summary):
        w = w.strip(".,;:()[]{}'\"")
        if not w:
            continue
        if w.lower() == name.lower():
            continue
        if "_" in w or "->" in w or "." in w or "::" in w:
            continue  # an identifier: the question must not name it
        if re.search(r"[a-z][A-Z]|[A-Z]{2,}[a-z]", w):
            continue  # camelCase / MixedCase identifiers
        if not re.search(r"[A-Za-z]", w):
            continue
        words.append(w)
    return " ".join(words)


C_DOC = re.compile(r"/\*\*\s*\n\s*\*\s*(?:(?:struct|union|enum)\s+)?([A-Za-z_]\w*)(?:\(\))?\s+-\s+(.+?)\s*\n")


def c_questions(root):
    for rel, text in files(root, (".c", ".h")):
        found = []
        for m in C_DOC.finditer(text):
            name, summary = m.group(1), m.group(2)
            # The comment must document something this file defines: the
            # name appears after the comment.
            after = text[m.end(): m.end() + 4000]
            if not re.search(r"\b%s\b" % re.escape(name), after):
                continue
            found.append((name, summary))
        yield rel, found


GO_DOC = re.compile(r"((?:^//[^\n]*\n)+)(?:func(?: \([^)]*\))? ([A-Za-z_]\w*)|type ([A-Za-z_]\w*))", re.M)


def go_questions(root):
    for rel, text in files(root, (".go",)):
        if rel.endswith("_test.go"):
            continue
        found = []
        for m in GO_DOC.finditer(text):
            name = m.group(2) or m.group(3)
            lines = [l[2:].strip() for l in m.group(1).splitlines()]
            doc = " ".join(l for l in lines if l and not l.startswith("go:"))
            if not doc.startswith(name + " "):
                continue
            sentence = re.split(r"(?<=[a-z)])\.\s", doc + " ")[0]
            found.append((name, sentence[len(name):]))
        yield rel, found


PY_DOC = re.compile(r'^[ \t]*(?:async\s+)?(?:def|class)\s+([A-Za-z_]\w*)[^\n]*:\s*\n[ \t]+(?:[rRuU]?)"""\s*([^\n]+)', re.M)


def py_questions(root):
    for rel, text in files(root, (".py",)):
        if "/test" in "/" + rel or "/tests/" in rel or "site-packages" in rel or "dist-packages" in rel:
            continue
        yield rel, [(m.group(1), m.group(2).strip().rstrip('"')) for m in PY_DOC.finditer(text)]


def main():
    args = sys.argv[1:]
    if len(args) < 2 or args[0] not in ("c", "go", "py"):
        sys.exit(__doc__)
    kind, root = args[0], args[1]
    count, seed = 300, 1
    rest = args[2:]
    while rest:
        if rest[0] == "--count" and len(rest) > 1:
            count = int(rest[1])
        elif rest[0] == "--seed" and len(rest) > 1:
            seed = int(rest[1])
        else:
            sys.exit("unknown option " + rest[0])
        rest = rest[2:]
    gen = {"c": c_questions, "go": go_questions, "py": py_questions}[kind]
    rng = random.Random(seed)
    candidates = []
    for rel, found in gen(root):
        usable = []
        for name, summary in found:
            q = clean(summary, name)
            if len(q.split()) >= MIN_WORDS:
                usable.append((name, q))
        if usable:
            name, q = rng.choice(usable)
            candidates.append({"query": q, "paths": [rel], "name": name})
    rng.shuffle(candidates)
    for c in sorted(candidates[:count], key=lambda c: c["paths"][0]):
        print(json.dumps(c))


if __name__ == "__main__":
    main()
