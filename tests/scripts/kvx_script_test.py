#!/usr/bin/env python3
"""scripts/kvx.sh's build check, on a small tree of its own: the script and its build options
beside a CMake project whose program `kvx` prints a word from a header. Each step changes the tree
(or not) and runs the script: every change, a deletion too, must reach the program it runs, and a
tree with nothing changed runs it without calling the build."""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"

# tools/local/ comes first on the include path: deleting its word.h leaves tools/word.h to be found.
TREE = {
    "CMakeLists.txt": "cmake_minimum_required(VERSION 3.25)\nproject(KvxScriptFixture LANGUAGES C)\n"
                      "add_subdirectory(tools)\n",
    "tools/CMakeLists.txt": "add_executable(kvx main.c)\n"
                            "target_include_directories(kvx PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/local "
                            "${CMAKE_CURRENT_SOURCE_DIR})\n",
    "tools/main.c": '#include <stdio.h>\n#include <word.h>\n#ifndef SUFFIX\n#define SUFFIX ""\n#endif\n'
                    "int main(void) { puts(WORD SUFFIX); return 0; }\n",
    "tools/local/word.h": '#define WORD "local"\n',
    "tools/word.h": '#define WORD "one"\n',
}


def write(root, name, text):
    path = root / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def main():
    root = pathlib.Path(tempfile.mkdtemp(prefix="kvx-script-"))
    try:
        (root / "scripts").mkdir()
        for name in ("kvx.sh", "build-options.sh"):
            shutil.copy(SCRIPTS / name, root / "scripts" / name)
        for name, text in TREE.items():
            write(root, name, text)
        steps = [
            ("the first run configures and builds", lambda: None, "local", None),
            ("nothing changed: the program runs without a build", lambda: None, "local", ""),
            ("a header changes", lambda: write(root, "tools/local/word.h", '#define WORD "two"\n'), "two", None),
            ("a source changes",
             lambda: write(root, "tools/main.c", TREE["tools/main.c"].replace("puts(", 'puts("main " ')),
             "main two", None),
            ("a CMakeLists.txt changes",
             lambda: write(root, "tools/CMakeLists.txt",
                           TREE["tools/CMakeLists.txt"] + 'target_compile_definitions(kvx PRIVATE SUFFIX="!")\n'),
             "main two!", None),
            ("a header is deleted and another of its name found",
             lambda: os.remove(root / "tools/local/word.h"), "main one!", None),
            ("nothing changed after the changes", lambda: None, "main one!", ""),
        ]
        failures = 0
        for name, change, expected, expected_stderr in steps:
            change()
            run = subprocess.run(["bash", str(root / "scripts/kvx.sh")], capture_output=True, text=True,
                                 timeout=600)
            ok = run.returncode == 0 and run.stdout.strip() == expected
            if expected_stderr is not None and run.stderr != expected_stderr:
                ok = False
            if not ok:
                failures += 1
                print(f"{name}: exit {run.returncode}, printed {run.stdout.strip()!r} (expected {expected!r})"
                      f"\n  stderr: {run.stderr.strip()!r}")
        print(f"{len(steps) - failures} passed, {failures} failed")
        return 1 if failures else 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
