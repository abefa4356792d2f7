# The kvx program's own speed and memory: plays of 60 s files, an hour's play and an hour's
# recording, each with --fast, as the program runs (a child process per run), a real-time play's
# processor time beside a --fast one's, the start of scripts/kvx.sh on a configured tree beside
# the program's own run and the build's look at the tree, and the window after exec before kvx
# takes SIGINT beside that of a program of libsndfile and libFLAC alone.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KVX_BENCH_SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(KVX_BENCH_FLAC REQUIRED IMPORTED_TARGET flac)
add_executable(kvx_signal_baseline ${CMAKE_CURRENT_LIST_DIR}/kvx_signal_baseline.c)
target_link_libraries(kvx_signal_baseline PRIVATE PkgConfig::KVX_BENCH_SNDFILE PkgConfig::KVX_BENCH_FLAC)
kvx_bench(kvx_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kvx_bench.cpp
  LIBS PkgConfig::KVX_BENCH_SNDFILE)
target_compile_definitions(kvx_bench PRIVATE KVX_PROGRAM="$<TARGET_FILE:kvx>"
                                             KVX_SIGNAL_BASELINE="$<TARGET_FILE:kvx_signal_baseline>"
                                             KVX_PROFILE_DIR="${PROJECT_SOURCE_DIR}/sim/profiles"
                                             KVX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             KVX_BUILD_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(kvx_bench kvx kvx_signal_baseline)
