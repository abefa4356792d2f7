#!/usr/bin/env python3
"""scripts/make_sample.py writes both samples, byte for byte the shipped ones, into the folder it
is given, and says in one line, with no traceback and a failing status, why it cannot: a folder
that does not exist, a path that is a file, a folder it may not write, too many arguments."""
import ctypes
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "make_sample.py"
NAMES = ("sine-440hz-48k-16bit-stereo.wav", "sine-440hz-48k-16bit-8ch.wav")


def without_override():
    """Root's power to write where the mode forbids it, dropped from the child's bounding set: the
    child then meets a folder's mode as any user does."""
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
        if libc.prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
            raise OSError(ctypes.get_errno(), "cannot drop a capability")


def run(*args):
    return subprocess.run([sys.executable, str(SCRIPT), *args], capture_output=True, text=True, check=False,
                          preexec_fn=without_override if os.geteuid() == 0 else None)


def main():
    failures = []
    with tempfile.TemporaryDirectory(prefix="kvx-make-sample-") as folder:
        folder = pathlib.Path(folder)
        done = run(str(folder))
        if done.returncode != 0 or done.stderr:
            failures.append(f"into {folder}: exit {done.returncode}, {done.stderr!r}")
        for name in NAMES:
            if (folder / name).read_bytes() != (ROOT / "samples" / name).read_bytes():
                failures.append(f"{name} is not the shipped sample")
        (folder / "file").write_text("")
        (folder / "closed").mkdir(mode=0o555)
        cases = [
            ((str(folder / "missing"),), f"make_sample.py: {folder / 'missing'} does not exist\n"),
            ((str(folder / "file"),), f"make_sample.py: {folder / 'file'} is not a directory\n"),
            ((str(folder / "closed"),), f"make_sample.py: {folder / 'closed' / NAMES[0]}: Permission denied\n"),
            (("a", "b"), "usage: python3 scripts/make_sample.py [OUTPUT_DIRECTORY]\n"),
        ]
        for args, line in cases:
            refused = run(*args)
            if refused.returncode == 0 or refused.stderr != line or refused.stdout:
                failures.append(f"{args}: exit {refused.returncode}, stderr {refused.stderr!r}, expected {line!r}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
