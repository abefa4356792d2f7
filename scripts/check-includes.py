#!/usr/bin/env python3
"""Include checks over the compile database, one compiler run per translation unit (or header), in
parallel.

  scripts/check-includes.py BUILD_DIR rings    every include follows the rings (no circle)
  scripts/check-includes.py BUILD_DIR kernel   kernel code reaches freestanding headers only
  scripts/check-includes.py BUILD_DIR alone    every project header compiles on its own
  scripts/check-includes.py BUILD_DIR sources  every source of a unity-built library compiles on its own

Each runs up to JOBS compilers at once (--jobs JOBS after the check's name; by default one per core,
at most 8): CTest gives each check that many of its slots (PROCESSORS), so a `ctest -j` around it
does not start other tests on the cores its compilers take.

rings: inside the driver each folder may include only those below it,
    adapter/driver -> usb -> asio -> stream -> topology -> dsp -> globaltopo/common/JQZ
    -> adapter -> primitives -> platform;
host/ and sim/ include the platform only, the platform includes nothing above it, driver and
primitive code never includes a header for tests and the host (one named *Host.h, or whose first
line calls it a test or host interface, side or helpers, or says driver code never includes it);
tools/, tests/ and bench/ may include anything. Checked on every source and header of those
folders, whether a translation unit reaches it or not.

kernel: the driver and the primitives use only the freestanding standard headers (and the
compiler's intrinsics), not even through a platform header: every project file a kernel
translation unit reaches includes only those, and the standard headers the unit reaches are
all within what those headers pull in themselves.

alone: each header of the project folders (tests and tools included) is compiled by itself, with
-fsyntax-only and the flags of a translation unit that includes it, one of its own folder where
there is one (kernel flags for kernel headers), so that none leans on what its includer happens
to have included before it. Which units include a header is read from the sources (their quoted
includes, through other headers too), not from a build, so a tree that has built one target
gives the same verdict as one that built them all. Unity
builds would hide such a header; this keeps the non-unity build (-DKVX_LIBRARY_UNITY=OFF,
-DKVX_TEST_UNITY=OFF) compiling. A header that a C++ source compiled with nothing before it
includes first (nothing but comments and blank lines before it) is left to that source, compiled
there with the flags of a unit that includes it: a source that is a unit of its own, which the
build compiles, or a source of a library's unity unit, the first of which the build compiles
first and each other of which the `sources` check compiles on its own. A unit given the
precompiled header is none of these: the header comes before everything the source includes.

sources: each source file of a library built as a unity build (the platform, simulator, host and
tool libraries) is compiled by itself, with -fsyntax-only and its unity unit's flags, so that none
leans on what a source before it in its unit included: the build with -DKVX_LIBRARY_UNITY=OFF
compiles.
"""
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

# From the top of the driver down; a folder may include itself and anything after it.
RINGS = ["adapter/driver", "usb", "asio", "stream", "topology", "dsp", "globaltopo", "adapter",
         "primitives", "platform"]
# Outside the driver: what each folder may include besides itself.
OTHERS = {"host": {"platform"}, "sim": {"platform"}}
FREE = {"tools", "tests", "bench"}
KERNEL = set(RINGS) - {"platform"}
# Compilers run at once (--jobs).
JOBS = min(8, os.cpu_count() or 1)

FREESTANDING = {"cstdint", "cstddef", "cstring", "cmath", "climits", "new", "type_traits",
                # va_list, for the string routines' formatting
                "cstdarg",
                # the C forms, for the primitives' C header
                "stdint.h", "stddef.h", "stdarg.h"}
INTRINSICS = re.compile(r"^([a-z0-9]+intrin\.h|cpuid\.h)$")

# The first line of a header only tests and the host may include says so, in one of the ways these
# headers put it: "Test and host interface of ...", "(host interface, not kernel API)", "Host and
# test side ...", "Platform, test and host helpers ...", "Tests and the host only (driver code
# never includes it)".
HOST_MARK = re.compile(r"\b(test|tests|host)\b[\w ,/]*\b(interface|side|helpers|only)\b"
                       r"|driver code never includes it|never included by driver code", re.I)

QUOTED = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
ANGLED = re.compile(r"^\s*#\s*include\s*<([^>]+)>", re.M)
# The sources a unity unit includes, by absolute path.
UNITY_SOURCE = re.compile(r'^#include "([^"]+\.(?:cpp|cc|c))"', re.M)


def folder_of(rel):
    """The ring or folder a project path belongs to (None outside the checked folders)."""
    best = None
    for name in RINGS + list(OTHERS) + list(FREE):
        if rel == name or rel.startswith(name + "/"):
            if best is None or len(name) > len(best):
                best = name
    return best


HOST_ONLY = {}


def host_only(path):
    """Whether a header is for tests and the host only: by its name or by its first line."""
    if path not in HOST_ONLY:
        first = ""
        if path.endswith(".h"):
            with open(path, encoding="utf-8", errors="replace") as f:
                first = f.readline()
        HOST_ONLY[path] = path.endswith("Host.h") or bool(HOST_MARK.search(first))
    return HOST_ONLY[path]


def may_include(src, dst, target):
    if src in FREE:
        return True
    if src in KERNEL and host_only(target):
        return False
    if src == dst:
        return True
    if src in OTHERS:
        return dst in OTHERS[src]
    if src in RINGS and dst in RINGS:
        return RINGS.index(dst) > RINGS.index(src)
    return False


def command(entry):
    """A database entry's command line, as a list."""
    return shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])


def output(full):
    """The object a command line builds, or None."""
    return full[full.index("-o") + 1] if "-o" in full else None


def compile_args(entry):
    """The unit's own command, asking for the list of headers it reaches instead of an object."""
    args = command(entry)
    out, skip = [], False
    for a in without_pch(args):
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD"):
            continue
        out.append(a)
    return out


def without_pch(args):
    """A unit's flags without the build's precompiled header (the test programs share one of
    GoogleTest and standard headers): a file is checked with what it includes itself."""
    out, i = [], 0
    while i < len(args):
        a = args[i]
        if a == "-Winvalid-pch":
            i += 1
        elif a == "-include" and i + 1 < len(args) and "cmake_pch" in args[i + 1]:
            i += 2
        elif (a == "-Xclang" and i + 3 < len(args) and args[i + 1] in ("-include", "-include-pch")
              and args[i + 2] == "-Xclang" and "cmake_pch" in args[i + 3]):
            i += 4
        else:
            out.append(a)
            i += 1
    return out


def reached(entry, args):
    """Every file the unit reaches, as absolute paths (the unit itself first)."""
    run = subprocess.run(args + ["-M", "-MG"], cwd=entry["directory"], capture_output=True, text=True)
    if run.returncode != 0:
        return None, run.stderr
    words = run.stdout.replace("\\\n", " ").split()
    files = [os.path.normpath(os.path.join(entry["directory"], w)) for w in words if not w.endswith(":")]
    return files, ""


def resolve(top, including, name):
    # As the compiler looks a quoted name up: beside the including file, then from the top.
    for base in (os.path.dirname(including), top):
        path = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(path):
            return path
    return None


def project_files(top):
    for folder in RINGS + list(OTHERS):
        for root, _, names in os.walk(os.path.join(top, folder)):
            for n in names:
                if n.endswith((".h", ".cpp", ".c")):
                    yield os.path.join(root, n)


def check_rings(top, units):
    files = set(project_files(top))
    for _, reach in units:
        files.update(p for p in reach if p.startswith(top + "/"))
    faults = []
    for path in sorted(files):
        rel = os.path.relpath(path, top)
        src = folder_of(rel)
        if src is None or src in FREE:
            continue
        text = open(path, encoding="utf-8", errors="replace").read()
        for name in QUOTED.findall(text):
            target = resolve(top, path, name)
            if target is None or not target.startswith(top + "/"):
                continue
            dst_rel = os.path.relpath(target, top)
            dst = folder_of(dst_rel)
            if not may_include(src, dst, target):
                why = dst or "that folder"
                if src in KERNEL and host_only(target):
                    why = "a header for tests and the host"
                faults.append(f"{rel}: includes {dst_rel} ({src} may not include {why})")
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} include(s) against the rings")
        return 1
    print("includes follow the rings")
    return 0


def allowed_closure(entry, args, cache):
    """The standard headers the freestanding ones and the intrinsics reach with this unit's flags."""
    flags = [a for a in args[1:] if a.startswith(("-std", "-m", "-f", "-D", "-U", "-I", "-isystem"))]
    key = (args[0],) + tuple(flags)
    if key not in cache:
        probe = "".join(f"#include <{h}>\n" for h in sorted(FREESTANDING) + ["x86intrin.h", "cpuid.h"])
        run = subprocess.run([args[0]] + flags + ["-x", "c++", "-", "-M", "-MG"], input=probe,
                             cwd=entry["directory"], capture_output=True, text=True)
        words = run.stdout.replace("\\\n", " ").split()
        cache[key] = {os.path.normpath(w) for w in words if not w.endswith(":")}
    return cache[key]


def check_kernel(top, units, entries):
    faults = []
    direct = {}
    cache = {}
    for (entry, args), (rel, reach) in zip(entries, units):
        if folder_of(rel) not in KERNEL:
            continue
        closure = allowed_closure(entry, args, cache)
        outside = sorted({os.path.basename(p) for p in reach
                          if not p.startswith(top + "/") and p not in closure and "/c++/" in p
                          and "." not in os.path.basename(p)})
        if outside:
            faults.append(f"{rel}: reaches <{'>, <'.join(outside)}>")
        for p in reach:
            if p.startswith(top + "/") and p not in direct:
                text = open(p, encoding="utf-8", errors="replace").read()
                direct[p] = [h for h in ANGLED.findall(text) if h not in FREESTANDING and not INTRINSICS.match(h)]
    for p, bad in sorted(direct.items()):
        if bad:
            faults.append(f"{os.path.relpath(p, top)}: includes <{'>, <'.join(bad)}>, reached by kernel code")
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} place(s) where kernel code goes beyond the freestanding headers")
        return 1
    print("kernel-code includes: freestanding only")
    return 0


def unit_args(entry):
    """A unit's compiler and flags without its source, and the object it builds."""
    return [a for a in compile_args(entry) if a != entry["file"]], output(command(entry))


def first_include(top, path):
    """The project header a source includes before anything but comments and blank lines, if any."""
    with open(path, encoding="utf-8", errors="replace") as source:
        for line in source:
            text = line.strip()
            if not text or text.startswith("//"):
                continue
            match = QUOTED.match(line)
            return resolve(top, path, match.group(1)) if match else None
    return None


def alone_sources(top, entry):
    """The project C++ sources of a unit that are compiled with nothing before them: a unit of one
    source, or each source of a library's unity unit (the build compiles the first first, the
    library sources' check each of the others on its own). Never a unit with the precompiled
    header, which comes before everything the source includes."""
    full = command(entry)
    if without_pch(full) != full:
        return []
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if "/Unity/unity_" in path:
        return library_unity_sources(entry)
    return [path] if path.endswith(".cpp") and path.startswith(top + "/") else []


def library_unity_sources(entry):
    """The sources of a library's unity unit, in order; none for another unit (a test program's
    unity units compile each source after the ones before it)."""
    out = output(command(entry))
    if out is None or "/Unity/unity_" not in entry["file"] or out.startswith("tests/"):
        return []
    return unit_sources(entry)


def unit_sources(entry):
    """The sources a unit compiles: its file, or those its unity file includes (by absolute path)."""
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if "/Unity/unity_" not in path:
        return [path]
    with open(path, encoding="utf-8") as unit:
        return UNITY_SOURCE.findall(unit.read())


def reaching_units(top, units):
    """Header -> objects whose units include it, directly or through other project headers, as the
    sources' quoted includes say (whatever the tree has built so far)."""
    includes = {}

    def included_by(path):
        if path not in includes:
            text = open(path, encoding="utf-8", errors="replace").read() if os.path.isfile(path) else ""
            found = (resolve(top, path, name) for name in QUOTED.findall(text))
            includes[path] = [p for p in found if p is not None and p.startswith(top + "/")]
        return includes[path]

    reach = {}
    for obj, sources in units:
        seen = set(sources)
        todo = list(sources)
        while todo:
            for header in included_by(todo.pop()):
                if header not in seen:
                    seen.add(header)
                    todo.append(header)
                    reach.setdefault(header, []).append(obj)
    return reach


def check_alone(top, db):
    units = {}    # object -> (args, directory)
    folders = {}  # source folder of a target -> one of its units' (args, directory)
    sources = []  # (object, the sources its unit compiles), in the database's order
    for entry in db:
        args, out = unit_args(entry)
        if out is None:
            continue
        units[out] = (args, entry["directory"])
        sources.append((out, unit_sources(entry)))
        # A unity unit lives in the build tree, but its object sits under its target's folder.
        if "/CMakeFiles/" in out:
            folders.setdefault(out.split("/CMakeFiles/")[0], (args, entry["directory"]))
    reach = reaching_units(top, sources)
    by_build = set()
    for entry in db:
        for path in alone_sources(top, entry):
            first = first_include(top, path)
            if first is not None:
                by_build.add(os.path.relpath(first, top))
    headers = []
    for folder in RINGS + list(OTHERS) + sorted(FREE):
        for root, dirs, names in os.walk(os.path.join(top, folder)):
            dirs[:] = [d for d in dirs if not os.path.exists(os.path.join(root, d, "CMakeCache.txt"))]
            headers += [os.path.relpath(os.path.join(root, n), top) for n in names if n.endswith(".h")]
    headers = sorted(set(headers))

    def flags_for(rel):
        # The flags a header is built with: those of a unit that includes it, preferring one of
        # its own folder (a definition the program gives on the command line, kernel flags),
        # found from the sources, so that the verdict does not depend on what the tree has built;
        # for a header no unit reaches, those of its folder, the nearest above it, or a sibling.
        objects = [o for o in reach.get(os.path.join(top, rel), []) if o in units]
        own = [o for o in objects if o.startswith(os.path.dirname(rel) + "/")]
        if own or objects:
            return units[(own or objects)[0]]
        folder = os.path.dirname(rel)
        while folder and folder not in folders:
            folder = os.path.dirname(folder)
        if folder:
            return folders[folder]
        siblings = sorted(f for f in folders if f.split("/")[0] == rel.split("/")[0])
        return folders[siblings[0]] if siblings else None

    def compile_alone(rel):
        chosen = flags_for(rel)
        if chosen is None:
            return rel, "no translation unit to take its flags from"
        args, directory = chosen
        run = subprocess.run(args + ["-fsyntax-only", "-x", "c++", "-"], input=f'#include "{rel}"\n',
                             cwd=directory, capture_output=True, text=True)
        return rel, (run.stderr if run.returncode != 0 else None)

    left = [h for h in headers if h not in by_build]
    faults = compile_each(compile_alone, left)
    if faults:
        print(f"{faults} of {len(headers)} headers do not compile on their own")
        return 1
    print(f"each of {len(headers)} headers compiles on its own "
          f"({len(headers) - len(left)} of them first in a source compiled on its own)")
    return 0


def compile_each(compile_alone, items):
    """Runs compile_alone over the items side by side; prints each failure; returns their count."""
    faults = 0
    with ThreadPoolExecutor(max_workers=JOBS) as pool:
        for rel, error in pool.map(compile_alone, items):
            if error is not None:
                faults += 1
                print(f"{rel}: does not compile on its own:\n{error}")
    return faults



def check_sources(top, db):
    # The sources each library's unity unit includes (its generated file names them by absolute
    # path), each compiled with that unit's flags.
    jobs = []
    for entry in db:
        # (The unit's first source has nothing before it: the build itself compiles it alone.)
        later = library_unity_sources(entry)[1:]
        if later:
            args, _ = unit_args(entry)
            jobs += [(source, args, entry["directory"]) for source in later]

    def compile_alone(job):
        source, args, directory = job
        run = subprocess.run(args + ["-fsyntax-only", source], cwd=directory, capture_output=True, text=True)
        rel = os.path.relpath(source, top) if source.startswith(top + "/") else source
        return rel, (run.stderr if run.returncode != 0 else None)

    faults = compile_each(compile_alone, jobs)
    if not jobs:
        print("no unity-built library in this tree (configured with -DKVX_LIBRARY_UNITY=OFF?)")
    elif faults:
        print(f"{faults} of {len(jobs)} library sources do not compile on their own")
        return 1
    else:
        print(f"each of {len(jobs)} library sources compiles on its own")
    return 0


def main():
    global JOBS
    args = sys.argv[1:]
    if len(args) == 4 and args[2] == "--jobs" and args[3].isdigit() and int(args[3]) > 0:
        JOBS = int(args[3])
        args = args[:2]
    if len(args) != 2 or args[1] not in ("rings", "kernel", "alone", "sources"):
        print(__doc__)
        return 2
    build, what = args
    top = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
    db = json.load(open(os.path.join(build, "compile_commands.json")))
    if what == "alone":
        return check_alone(top, db)
    if what == "sources":
        return check_sources(top, db)
    wanted = KERNEL if what == "kernel" else set(RINGS) | set(OTHERS)
    entries = []
    for entry in db:
        path = os.path.realpath(entry["file"])
        rel = os.path.relpath(path, top)
        if rel.startswith("..") or folder_of(rel) not in wanted:
            continue
        entries.append((entry, compile_args(entry)))
    units, failed = [], 0
    with ThreadPoolExecutor(max_workers=JOBS) as pool:
        for (entry, _), (files, error) in zip(entries, pool.map(lambda e: reached(e[0], e[1]), entries)):
            rel = os.path.relpath(os.path.realpath(entry["file"]), top)
            if files is None:
                print(f"{rel}: could not list its headers:\n{error}")
                failed += 1
                files = []
            units.append((rel, files))
    if what == "rings":
        result = check_rings(top, units)
    else:
        result = check_kernel(top, units, entries)
    return 1 if failed else result


if __name__ == "__main__":
    sys.exit(main())
