#!/usr/bin/env python3
"""Lists every path a Markdown document of the repository names, and says which do not exist.

  scripts/check-doc-paths.py [--build BUILD_DIR] [--list]

Reads every *.md file of the clone (build trees and .git left out) and takes as paths:
  - link targets, [text](path), resolved from the document's folder as a reader's viewer does;
  - in `code spans` and fenced code blocks: every token with a "/" in it or a file extension
    (.cpp, .h, .md, .py, .json, ...);
  - in prose: tokens that start with a top-level entry of the clone ("usb/", "scripts/...")
    or "../".
A path is good when it exists from the clone's root or from the document's folder, or, for a
bare file name, anywhere in the clone. Glob patterns ("usb/V3*.cpp", "usb/Uac1Function.*",
"{a,b}") must match something. What a reader can tell from a path is a pattern and is not
looked up: a component in capitals (FILE.wav, sim/profiles/NAME.json, BUS-PORT) or "...".
Bare names of audio, profile and descriptor files (mic.flac, dock.json) are the reader's own.
Paths under build/ are build products: checked in BUILD_DIR when one is given and the folder
holding them was built there (bench programs need the bench build), else left alone.
Absolute paths and paths that climb out of the clone are reported, except the system's
/sys/ and /proc/ files a recipe reads.

Exit 0 when every path is good, 1 with one line per bad path ("FILE:LINE: PATH: why").
--list prints every path found with its verdict.
"""
import glob
import os
import re
import sys

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SKIP_DIRS = {".git"}
BUILD_PREFIXES = ("build/", "build-asan/", "build-tsan/")
SYSTEM_PREFIXES = ("/sys/", "/proc/")
EXTENSIONS = {"cpp", "h", "inc", "in", "md", "py", "sh", "cmake", "txt", "json", "wav", "flac", "aiff",
              "aif", "bin", "svg", "so"}
USER_FILE_EXTENSIONS = {"wav", "flac", "aiff", "aif", "json", "bin", "svg"}

TOKEN = re.compile(r"[A-Za-z0-9_.*{},\-/~]+")
LINK = re.compile(r"\]\(([^)\s]+)\)")
CODE_SPAN = re.compile(r"`([^`]+)`")


def markdown_files():
    for folder, dirs, files in os.walk(ROOT):
        rel = os.path.relpath(folder, ROOT)
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not (rel == "." and d.startswith("build"))]
        for name in files:
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def top_entries():
    return {e for e in os.listdir(ROOT) if e not in SKIP_DIRS}


def all_names():
    names = set()
    for folder, dirs, files in os.walk(ROOT):
        rel = os.path.relpath(folder, ROOT)
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not (rel == "." and d.startswith("build"))]
        names.update(files)
        names.update(dirs)
    return names


def has_extension(token):
    base = token.rstrip("/").rsplit("/", 1)[-1]
    return "." in base and base.rsplit(".", 1)[1] in EXTENSIONS


def looks_like_path(token):
    if "://" in token or token.startswith("-") or not re.search(r"[A-Za-z]", token):
        return False
    # ".wav": an extension, not a file
    if re.fullmatch(r"\.[A-Za-z0-9]+", token):
        return False
    # "I/O", "A/B": no component a file could be named by
    if all(len(part) < 2 for part in token.split("/")):
        return False
    return "/" in token or has_extension(token)


def is_pattern(path):
    if "..." in path:
        return True
    for part in path.strip("/").split("/"):
        stem = part.split(".", 1)[0]
        if len(stem) >= 2 and re.fullmatch(r"[A-Z][A-Z0-9_\-]*", stem) and part not in ("JQZ",):
            return True
    return False


def expand_braces(path):
    m = re.search(r"\{([^{}]*)\}", path)
    if not m:
        return [path]
    out = []
    for choice in m.group(1).split(","):
        out.extend(expand_braces(path[:m.start()] + choice + path[m.end():]))
    return out


def exists_from(base, path):
    for candidate in expand_braces(path):
        full = os.path.normpath(os.path.join(base, candidate))
        if any(c in candidate for c in "*?[") and glob.glob(full):
            return True
        if os.path.exists(full):
            return True
    return False


def verdict(path, doc_dir, names, build_dir, from_link):
    """None when good, else why not."""
    path = path.split("#", 1)[0].rstrip(".,;:")
    if not path:
        return None
    if path.startswith("~"):
        return None if is_pattern(path) else "outside the clone"
    if path.startswith("/"):
        if path.startswith(SYSTEM_PREFIXES):
            return None
        return "outside the clone"
    # Where a reader's viewer resolves it (links), else from the root first.
    bases = [doc_dir] if from_link else [ROOT, doc_dir]
    for base in bases:
        if not os.path.normpath(os.path.join(base, path)).startswith(ROOT):
            return "outside the clone"
    rooted = os.path.relpath(os.path.normpath(os.path.join(bases[0], path)), ROOT)
    if rooted.startswith(BUILD_PREFIXES) or rooted in ("build", "build-asan", "build-tsan"):
        if not rooted.startswith("build/") or build_dir is None:
            return None
        inside = rooted[len("build/"):]
        folder = inside.split("/", 1)[0]
        if "/" in inside and not os.path.isdir(os.path.join(build_dir, folder)):
            return None
        return None if exists_from(build_dir, inside) or is_pattern(inside) else "not in the build tree"
    if any(exists_from(base, path) for base in bases):
        return None
    if "/" not in path.rstrip("/"):
        name = path.rstrip("/")
        if any(c in name for c in "*?{"):
            pattern = re.compile("^" + re.escape(name).replace(r"\*", ".*").replace(r"\?", ".") + "$")
            if any(pattern.match(n) for n in names):
                return None
        elif name in names:
            return None
        if has_extension(name) and name.rsplit(".", 1)[1] in USER_FILE_EXTENSIONS:
            return None
    if is_pattern(path):
        return None
    return "does not exist"


def paths_in(text, tops):
    """(line, path, from_link) for every path-like token."""
    found = []
    in_fence = False
    for number, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith("```"):
            in_fence = not in_fence
            continue
        for m in LINK.finditer(line):
            if "://" not in m.group(1) and not m.group(1).startswith(("#", "mailto:")):
                found.append((number, m.group(1), True))
        if in_fence or line.startswith("    "):
            spans = [line]
        else:
            spans = CODE_SPAN.findall(line)
        for span in spans:
            for token in TOKEN.findall(span):
                if looks_like_path(token):
                    found.append((number, token, False))
        if not in_fence and not line.startswith("    "):
            prose = LINK.sub("]", CODE_SPAN.sub(" ", line))
            for token in TOKEN.findall(prose):
                first = token.split("/", 1)[0]
                if "/" in token and (first in tops or first == ".."):
                    found.append((number, token, False))
    return found


def main(argv):
    build_dir = None
    listing = False
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--build" and args:
            build_dir = os.path.realpath(args.pop(0))
        elif a == "--list":
            listing = True
        else:
            print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
            return 2
    tops = top_entries()
    names = all_names()
    bad = 0
    for doc in sorted(markdown_files()):
        rel_doc = os.path.relpath(doc, ROOT)
        with open(doc, encoding="utf-8") as f:
            text = f.read()
        for number, path, from_link in paths_in(text, tops):
            why = verdict(path, os.path.dirname(doc), names, build_dir, from_link)
            if why is not None:
                bad += 1
                print(f"{rel_doc}:{number}: {path}: {why}")
            elif listing:
                print(f"{rel_doc}:{number}: {path}: ok")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
