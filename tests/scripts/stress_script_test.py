#!/usr/bin/env python3
"""scripts/stress.sh's verdicts, on a stand-in for the stress program that lists a few profiles
and passes, fails, says nothing or runs no test by the profile it is asked for; and, given the
real stress program, that KVX_STRESS_SEEDS takes the lists its documentation gives and refuses the
rest. Usage: stress_script_test.py [STRESS_PROGRAM]"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "stress.sh"

# What each profile's run does: pass, fail by a judge on odd seeds, end without a word, run no
# test (GoogleTest's own answer to a filter that matches nothing), or never end. It starts with the
# interpreter that runs this test: `env python3` can be a version manager's shell shim, which costs
# several processes a start and, on a busy machine, most of the test's time; nor does it load the
# site packages (-IS), which it does not need.
FAKE = r'''#!{python} -IS
import os, sys, time
PROFILES = ["uac1_headset", "uac2_headset", "silent", "ghost", "stuck"]
args = sys.argv[1:]
if "--gtest_list_tests" in args:
    print("Seeds/StressTest.")
    for p in PROFILES:
        print(f"  ClientsInterleave/{p}_1  # GetParam() = {p}.json seed 1")
    sys.exit(0)
name = next(a.split("=", 1)[1] for a in args if a.startswith("--gtest_filter="))
seed = int(os.environ["KVX_STRESS_SEEDS"])
profile = name.rsplit("/", 1)[1].rsplit("_", 1)[0]
if profile == "silent":
    sys.exit(0)
if profile == "stuck":
    print(f"[ RUN      ] {name}", flush=True)
    time.sleep(3600)
if profile == "ghost":
    print("[==========] 0 tests from 0 test suites ran. (0 ms total)\n[  PASSED  ] 0 tests.")
    sys.exit(0)
print(f"[ RUN      ] {name}")
if profile == "uac2_headset" and seed % 2 == 1:
    print("[stress]    12.000 ms JUDGE STILL_STREAM: the render stream at RUN has not moved", file=sys.stderr)
    print(f"[  FAILED  ] {name} (1 ms)\n[  FAILED  ] 1 test, listed below:")
    sys.exit(1)
print(f"[       OK ] {name} (1 ms)\n[  PASSED  ] 1 test.")
'''


def run(*args, env=None):
    return subprocess.run(["bash", str(SCRIPT), *args], capture_output=True, text=True, timeout=120, env=env)


def main():
    root = pathlib.Path(tempfile.mkdtemp(prefix="kvx-stress-script-"))
    failures = []

    def expect(name, ok, run_result=None):
        if not ok:
            detail = ""
            if run_result is not None:
                detail = f": exit {run_result.returncode}\n  stdout: {run_result.stdout!r}\n  stderr: {run_result.stderr!r}"
            failures.append(name + detail)

    try:
        fake = root / "stress_tests"
        fake.write_text(FAKE.replace("{python}", sys.executable, 1))
        fake.chmod(0o755)
        program = ["--program", str(fake), "--jobs", "2"]

        r = run(*program, "--seeds", "2:1", "--profile", "sim/profiles/uac2-headset.json", "--profile", "uac1-headset")
        expect("a profile by its file name runs", r.returncode == 0 and "2 runs, seeds 2 to 2, 2 passed, 0 failed" in r.stdout, r)

        r = run(*program, "--seeds", "1:2", "--profile", "uac2_headset")
        expect("a failing seed fails the run with its replay and its kind",
               r.returncode == 1 and "FAIL uac2_headset seed 1: judge STILL_STREAM" in r.stdout and
               f"replay: KVX_STRESS_SEEDS=1 {fake} --gtest_filter='Seeds/StressTest.ClientsInterleave/uac2_headset_1'"
               in r.stdout and "1 judge STILL_STREAM" in r.stdout and "1 passed, 1 failed" in r.stdout, r)

        for profile, what in (("silent", "ended without a word"), ("ghost", "ran no test")):
            r = run(*program, "--seeds", "1:1", "--profile", profile)
            expect(f"a run that {what} fails", r.returncode == 1 and "0 passed, 1 failed" in r.stdout and
                   f"FAIL {profile} seed 1: no verdict" in r.stdout, r)

        # The script dumps a hung run's stacks with gdb where it finds one. A stand-in takes its
        # place here: the dump is no verdict of this test, and on a busy machine real gdb is most of
        # the run's time (at 24 busy loops a core, a minute with it against 21 s without). The
        # script calls the stand-in as it would call gdb.
        stand_ins = root / "bin"
        stand_ins.mkdir()
        (stand_ins / "gdb").write_text('#!/bin/sh\necho "the stacks of the process $2"\n')
        (stand_ins / "gdb").chmod(0o755)
        with_stand_in = dict(os.environ, PATH=f"{stand_ins}{os.pathsep}{os.environ.get('PATH', '')}")
        r = run(*program, "--seeds", "1:1", "--profile", "stuck", "--timeout", "1", env=with_stand_in)
        expect("a run that does not end is ended at --timeout and fails as hung",
               r.returncode == 1 and "0 passed, 1 failed" in r.stdout and "FAIL stuck seed 1: hung" in r.stdout, r)

        r = run(*program, "--seeds", "1:1", "--profile", "uac3-headset")
        expect("a profile the program lacks is refused with the list",
               r.returncode == 2 and "uac1_headset uac2_headset silent ghost stuck" in r.stderr and
               not r.stdout.strip(), r)

        # A request for no run at all is a usage error, as is a value that is not one; a time under
        # a second (0.009 minutes is 0.54 s) is such a request, and its refusal gives a time that runs.
        for bad in (["--minutes", "half"], ["--minutes", "0"], ["--minutes", ".001"], ["--seeds", "5"],
                    ["--seeds", "5:0"], ["--jobs", "0"], ["--minutes"], ["--what"]):
            r = run(*program, *bad)
            expect(f"{' '.join(bad)} is refused", r.returncode == 2 and r.stderr.startswith("stress.sh: "), r)
        r = run(*program, "--minutes", "0.009", "--profile", "uac1_headset")
        least = r.stderr.rsplit("give at least ", 1)[-1].strip()
        expect("--minutes 0.009 is refused as under a second",
               r.returncode == 2 and r.stderr.startswith("stress.sh: --minutes 0.009: 0.54 s is under a second; give at least "), r)
        r = run(*program, "--minutes", least, "--profile", "uac1_headset")
        expect(f"the least time a refusal gives ({least} minutes) runs and ends",
               r.returncode == 0 and " 0 failed" in r.stdout, r)

        r = run("--help")
        expect("--help ends with the comment", r.returncode == 0 and "set -e" not in r.stdout and
               r.stdout.rstrip().endswith("2 for a usage error."), r)

        # The real program's seeds: the lists its documentation gives, and nothing else.
        if len(sys.argv) > 1:
            for seeds, listed in (("3 5", ["3", "5"]), ("3,5 7", ["3", "5", "7"]), ("8:2", ["8", "9"])):
                env = dict(os.environ, KVX_STRESS_SEEDS=seeds)
                r = subprocess.run([sys.argv[1], "--gtest_list_tests", "--gtest_filter=*/uac1_headset_*"],
                                   capture_output=True, text=True, timeout=60, env=env)
                got = [line.strip().rsplit("_", 1)[1].split()[0] for line in r.stdout.splitlines()
                       if line.startswith("  ")]
                expect(f"KVX_STRESS_SEEDS={seeds!r} runs {listed}", r.returncode == 0 and got == listed,
                       r if got != listed else None)
            for seeds in ("3;5", "x", "1:", "4294967296"):
                env = dict(os.environ, KVX_STRESS_SEEDS=seeds)
                r = subprocess.run([sys.argv[1], "--gtest_list_tests"], capture_output=True, text=True, timeout=60,
                                   env=env)
                expect(f"KVX_STRESS_SEEDS={seeds!r} is refused",
                       r.returncode == 2 and "KVX_STRESS_SEEDS" in r.stderr, r)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    for failure in failures:
        print(failure)
    print(f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
