#!/usr/bin/env bash
# Installs what is missing, builds the command-line program and runs it with the given arguments:
#   bash scripts/kvx.sh describe sim/profiles/uac1-headset.json [--text]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

packages=(cmake ninja-build g++ binutils python3 libgtest-dev libgmock-dev libsndfile1-dev libflac-dev pkg-config libbenchmark-dev)
need=()
# One look for all of them; each alone only when one is missing.
if ! dpkg -s "${packages[@]}" >/dev/null 2>&1; then
  for pkg in "${packages[@]}"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
  done
fi
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >&2
fi

# The same folder and options as scripts/test.sh: the two never compile the tree twice. Build
# output goes to stderr so that stdout carries only the program's own output.
# shellcheck source=scripts/build-options.sh
. "$root/scripts/build-options.sh"
# Configure only when the folder has no build yet or its options changed (a stamp of them beside
# the build): ninja re-runs cmake by itself when a CMakeLists.txt changes, and builds only what is
# out of date.
stamp="$root/build/.kvx-build-options"
built="$root/build/.kvx-built"
options="$(printf '%s\n' -G Ninja "${kvx_build_options[@]}")"
if [ ! -f "$root/build/build.ninja" ] || [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$options" ]; then
  rm -f "$built"
  cmake -S "$root" -B "$root/build" -G Ninja "${kvx_build_options[@]}" >/dev/null
  printf '%s\n' "$options" >"$stamp"
fi
# Ninja's look at a tree with nothing to do (it reads its rules, has cmake re-check the globbed
# folders and looks at every input) costs a few percent of a play's time, more on a busy machine
# or a slow file system (kvx_bench's BM_ScriptStart), so it is skipped when nothing in the clone
# changed since this script's last successful build: no file or folder whose
# status-change time is newer than the stamp set just before that build. Every write, creation or
# rename sets it, and a deletion sets the folder's. Build folders (those holding a CMakeCache.txt)
# and .git are not looked at, nor is what lies outside the clone (the system's headers and
# libraries): after an upgrade of those, `cmake --build build` rebuilds what they changed.
prune=(-name .git)
for dir in "$root"/*/; do
  if [ -f "$dir/CMakeCache.txt" ]; then prune+=(-o -samefile "$dir"); fi
done
if [ ! -f "$built" ] || [ ! -x "$root/build/tools/kvx" ] ||
   [ -n "$(find "$root" \( "${prune[@]}" \) -prune -o -cnewer "$built" -print -quit)" ]; then
  # The stamp is made before the build starts (its time from the clock the file system dates
  # changes by): a change made while the build runs, after ninja looked at the file, is newer.
  pending="$built.$$"
  touch "$pending"
  cmake --build "$root/build" -j "$(nproc)" --target kvx >&2 || { rc=$?; rm -f "$pending"; exit "$rc"; }
  mv -f "$pending" "$built"
fi
exec "$root/build/tools/kvx" "$@"
