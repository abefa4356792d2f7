#!/usr/bin/env python3
"""scripts/check-includes.py's `alone` check on a small tree of its own that nothing has built: a
header that needs a definition its including program gives on the command line, reached through
another header, compiles with that program's flags, not with those of another target of its
folder that the database lists first; a header that leans on what its includer included before
it is still named. A header that a source compiled as a unit of its own includes first is left to
that source's compile; one it includes after something else is still compiled alone, and named
when it leans on what came before it. The precompiled header the build forces into a program's
units lends a header nothing: one that leans on it is named, in a unity unit or first in a unit of
its own. A header that a later source of a library's unity unit includes first is left to the
library sources' check, which names that source when the header leans on the one before it."""
import json
import pathlib
import shutil
import subprocess
import sys
import tempfile

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-includes.py"

FILES = {
    # The definition comes from the program's command line, as KVX_PROFILE_DIR does.
    "tests/lib/Needs.h": '#pragma once\ninline const char* ProfileDir() { return PROFILE_DIR; }\n',
    "tests/lib/Through.h": '#pragma once\n#include "tests/lib/Needs.h"\n',
    "tests/lib/user.cpp": '#include "tests/lib/Through.h"\nint UseIt() { return ProfileDir()[0]; }\n',
    "tests/lib/other.cpp": "int Other() { return 0; }\n",
}
LEANS = {
    "tests/lib/Leans.h": "#pragma once\ninline std::string Name() { return \"x\"; }\n",
    "tests/lib/user.cpp": '#include <string>\n#include "tests/lib/Through.h"\n#include "tests/lib/Leans.h"\n'
                          "int UseIt() { return ProfileDir()[0] + static_cast<int>(Name().size()); }\n",
}
# other.cpp, a unit of its own: First.h first (after a comment), Later.h after <string>, which it
# leans on.
OWN = {
    "tests/lib/First.h": "#pragma once\ninline int First() { return 1; }\n",
    "tests/lib/Later.h": "#pragma once\ninline std::string Later() { return \"y\"; }\n",
    "tests/lib/other.cpp": '// other\n\n#include "tests/lib/First.h"\n#include <string>\n#include "tests/lib/Later.h"\n'
                           "int Other() { return First() + static_cast<int>(Later().size()); }\n",
}


# other.cpp, a unit of its own given the precompiled header: First.h first, leaning on <string>.
OWN_PCH = {
    "tests/lib/First.h": '#pragma once\ninline int First() { return static_cast<int>(std::string("z").size()); }\n',
    "tests/lib/other.cpp": '#include "tests/lib/First.h"\nint Other() { return First(); }\n',
}
# A library's unity unit of a.cpp then b.cpp: B.h, first in b.cpp, leans on the <string> of a.cpp.
LIBRARY = {
    "host/A.h": "#pragma once\n#include <string>\ninline std::string A() { return \"a\"; }\n",
    "host/a.cpp": '#include "host/A.h"\nint UseA() { return static_cast<int>(A().size()); }\n',
    "host/B.h": "#pragma once\ninline std::string B() { return \"b\"; }\n",
    "host/b.cpp": '#include "host/B.h"\nint UseB() { return static_cast<int>(B().size()); }\n',
}


def make_tree(root, files, pch=False, own_pch=False, library=False):
    """The tree with the script in its scripts/, and its build folder's compile database: the other
    target first, then the program, built as a unity unit that includes user.cpp by its path (with
    `pch`, and a precompiled header of <string> forced in, as the build gives the test programs; with
    `own_pch`, into the other target's unit too). With `library`, host/'s unity unit of a.cpp and
    b.cpp as well."""
    top = root / "top"
    (top / "scripts").mkdir(parents=True)
    shutil.copy(SCRIPT, top / "scripts" / "check-includes.py")
    for rel, text in files.items():
        (top / rel).parent.mkdir(parents=True, exist_ok=True)
        (top / rel).write_text(text)
    build = root / "build"
    unity = build / "tests/lib/CMakeFiles/user.dir/Unity/unity_0_cxx.cxx"
    unity.parent.mkdir(parents=True)
    unity.write_text(f'#include "{top / "tests/lib/user.cpp"}"\n')
    flags = ["c++", "-std=c++20", f"-I{top}"]
    unit_flags = []
    if pch:
        header = build / "tests/lib/CMakeFiles/pch.dir/cmake_pch.hxx"
        header.parent.mkdir(parents=True)
        header.write_text("#include <string>\n")
        unit_flags = ["-Winvalid-pch", "-include", str(header)]
    db = [
        {"directory": str(build), "file": str(top / "tests/lib/other.cpp"),
         "arguments": flags + (unit_flags if own_pch else []) +
                      ["-o", "tests/lib/CMakeFiles/other.dir/other.cpp.o", "-c", str(top / "tests/lib/other.cpp")]},
        {"directory": str(build), "file": str(unity),
         "arguments": flags + unit_flags + ['-DPROFILE_DIR="profiles"', "-o", "tests/lib/CMakeFiles/user.dir/Unity/unity_0_cxx.cxx.o",
                               "-c", str(unity)]},
    ]
    if library:
        host = build / "host/CMakeFiles/host.dir/Unity/unity_0_cxx.cxx"
        host.parent.mkdir(parents=True)
        host.write_text(f'#include "{top / "host/a.cpp"}"\n#include "{top / "host/b.cpp"}"\n')
        db.append({"directory": str(build), "file": str(host),
                   "arguments": flags + ["-o", "host/CMakeFiles/host.dir/Unity/unity_0_cxx.cxx.o", "-c", str(host)]})
    (build / "compile_commands.json").write_text(json.dumps(db))
    return top, build


def alone(top, build, check="alone"):
    return subprocess.run([sys.executable, str(top / "scripts" / "check-includes.py"), str(build), check, "--jobs", "2"],
                          capture_output=True, text=True, timeout=120)


def main():
    failures = []
    checks = 0
    with tempfile.TemporaryDirectory(prefix="kvx-check-includes-") as tmp:
        top, build = make_tree(pathlib.Path(tmp) / "whole", FILES)
        r = alone(top, build)
        checks += 1
        if r.returncode != 0 or "each of 2 headers compiles on its own" not in r.stdout:
            failures.append(f"a header takes its includer's flags in a tree nothing built: exit {r.returncode}\n{r.stdout}{r.stderr}")

        top, build = make_tree(pathlib.Path(tmp) / "leans", {**FILES, **LEANS})
        r = alone(top, build)
        checks += 1
        if r.returncode != 1 or "tests/lib/Leans.h: does not compile on its own" not in r.stdout or \
                "1 of 3 headers do not compile on their own" not in r.stdout:
            failures.append(f"a header that leans on its includer is named: exit {r.returncode}\n{r.stdout}{r.stderr}")

        top, build = make_tree(pathlib.Path(tmp) / "pch", {**FILES, **LEANS}, pch=True)
        r = alone(top, build)
        checks += 1
        if r.returncode != 1 or "tests/lib/Leans.h: does not compile on its own" not in r.stdout:
            failures.append(f"a header that leans on the forced precompiled header is named: exit {r.returncode}\n"
                            f"{r.stdout}{r.stderr}")

        top, build = make_tree(pathlib.Path(tmp) / "own", {**FILES, **OWN})
        r = alone(top, build)
        checks += 1
        if r.returncode != 1 or "tests/lib/Later.h: does not compile on its own" not in r.stdout or \
                "tests/lib/First.h" in r.stdout or "1 of 4 headers do not compile on their own" not in r.stdout:
            failures.append(f"a header a unit includes first is left to it, one after is named: exit {r.returncode}\n"
                            f"{r.stdout}{r.stderr}")
        (top / "tests/lib/Later.h").write_text(OWN["tests/lib/Later.h"].replace("#pragma once\n", "#pragma once\n#include <string>\n"))
        r = alone(top, build)
        checks += 1
        if r.returncode != 0 or "each of 4 headers compiles on its own (1 of them first in a source compiled on its own)" \
                not in r.stdout:
            failures.append(f"a header a unit includes first is left to it: exit {r.returncode}\n{r.stdout}{r.stderr}")

        top, build = make_tree(pathlib.Path(tmp) / "own-pch", {**FILES, **OWN_PCH}, pch=True, own_pch=True)
        r = alone(top, build)
        checks += 1
        if r.returncode != 1 or "tests/lib/First.h: does not compile on its own" not in r.stdout:
            failures.append(f"a header first in a unit with the precompiled header is named: exit {r.returncode}\n"
                            f"{r.stdout}{r.stderr}")

        top, build = make_tree(pathlib.Path(tmp) / "library", {**FILES, **LIBRARY}, library=True)
        r = alone(top, build)
        sources = alone(top, build, "sources")
        checks += 1
        if r.returncode != 0 or "each of 4 headers compiles on its own (2 of them first in a source compiled on its own)" \
                not in r.stdout or sources.returncode != 1 or "host/b.cpp: does not compile on its own" not in sources.stdout:
            failures.append(f"a header first in a library source is left to the sources' check, which names the source: "
                            f"exit {r.returncode} and {sources.returncode}\n{r.stdout}{r.stderr}{sources.stdout}{sources.stderr}")
    for failure in failures:
        print(failure)
    print(f"{checks - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
