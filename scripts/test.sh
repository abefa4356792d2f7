#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#   scripts/test.sh            normal build in build/
#   KVX_SANITIZE=1 scripts/test.sh   AddressSanitizer+UBSan build (clang) in build-asan/, fuzzers left out
#   KVX_TSAN=1 scripts/test.sh       ThreadSanitizer build in build-tsan/
#   KVX_FUZZ=1 scripts/test.sh       the libFuzzer targets of build-asan/, each for a bounded time
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
# sox reads kvx's recordings back in the tools tests, as a user would.
for pkg in cmake ninja-build g++ binutils python3 libgtest-dev libgmock-dev libsndfile1-dev libflac-dev pkg-config libbenchmark-dev sox; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
# lld links the programs faster; the build falls back to the default linker without it.
command -v ld.lld >/dev/null 2>&1 || need+=(lld)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi

# shellcheck source=scripts/build-options.sh
. "$(dirname "$0")/build-options.sh"
dir=build; opts=("${kvx_build_options[@]}")
ctest_args=()
build_env=()
# The sanitizer tree is clang's, at -O1, and holds the fuzzers too: its libraries are instrumented
# for coverage (KVX_FUZZ), so KVX_FUZZ=1 runs the fuzzers from the same build without compiling the
# tree a third time. -O1 builds its libraries in about half the time of -O2, and its tests run only
# a little longer (the normal tree tests the libraries as built at -O2).
if [ "${KVX_SANITIZE:-0}" = 1 ] || [ "${KVX_FUZZ:-0}" = 1 ]; then
  if ! command -v clang++ >/dev/null 2>&1; then
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang
  fi
  dir=build-asan
  # A tree configured with another compiler cannot switch in place.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  export CC=clang CXX=clang++
  opts+=(-DKVX_SANITIZE=ON -DKVX_FUZZ=ON -DKVX_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
         "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
  ctest_args=(-LE fuzz)
  # clang and lld take their memory from malloc: glibc's hugetlb tunable has malloc ask the kernel
  # for transparent huge pages, which spares most of their page faults (costly on a virtual
  # machine) and takes about 8 % off this tree's build. For the build only: a small process would
  # pay for a whole huge page. A glibc or kernel without them ignores it.
  build_env=(GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1")
fi
if [ "${KVX_TSAN:-0}" = 1 ]; then dir=build-tsan; opts+=(-DKVX_TSAN=ON -DKVX_BENCH=OFF); fi

# KVX_FUZZ_SECONDS sets how long each fuzzer runs (20 s by default).
if [ "${KVX_FUZZ:-0}" = 1 ]; then opts+=(-DKVX_FUZZ_SECONDS="${KVX_FUZZ_SECONDS:-20}"); fi

jobs=$(nproc)
cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
if [ "${KVX_FUZZ:-0}" = 1 ]; then
  # All at once, however few the cores: each runs for its time, so the stage takes that long.
  fuzzers=(usbd_fuzzer feedback_fuzzer asio_fuzzer)
  env "${build_env[@]}" cmake --build "$dir" -j "$jobs" --target "${fuzzers[@]}"
  ctest --test-dir "$dir" -L fuzz -j "${#fuzzers[@]}" --output-on-failure
  exit 0
fi
env "${build_env[@]}" cmake --build "$dir" -j "$jobs"
# Each test carries its own time limit (cmake/Kvx.cmake), the same whoever runs it.
ctest --test-dir "$dir" -j "$jobs" "${ctest_args[@]}" --output-on-failure
