# Helpers shared by every folder.

# Links with lld where it is installed (scripts/test.sh installs it): it links the test programs
# several times faster than the default linker. Without it the default linker is used.
option(KVX_LLD "Link with lld when it is installed" ON)
if(KVX_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" KVX_HAVE_LLD)
  if(KVX_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# With KVX_FUZZ the fuzz targets see coverage of the code they drive, not only of their own
# bodies: every library is instrumented but the numeric kernels, which the fuzzers gain nothing
# from steering by and whose heavy tests would only run slower: the primitives, and the effects'
# sample loops that cmake/fuzz-coverage-ignore.txt names. The other programs of such a build link
# as usual: the sanitizer runtime answers the coverage callbacks.
#
# The compiler does not list that file among a unit's dependencies, so the units read a copy whose
# name carries its hash: a change to the list changes their command, and they are built again.
if(KVX_FUZZ)
  set(kvx_ignore_list ${PROJECT_SOURCE_DIR}/cmake/fuzz-coverage-ignore.txt)
  file(SHA1 ${kvx_ignore_list} kvx_ignore_hash)
  string(SUBSTRING ${kvx_ignore_hash} 0 12 kvx_ignore_hash)
  set(KVX_FUZZ_COVERAGE_IGNORE ${PROJECT_BINARY_DIR}/fuzz-coverage-ignore-${kvx_ignore_hash}.txt)
  file(GLOB kvx_ignore_copies ${PROJECT_BINARY_DIR}/fuzz-coverage-ignore-*.txt)
  list(REMOVE_ITEM kvx_ignore_copies ${KVX_FUZZ_COVERAGE_IGNORE})
  if(kvx_ignore_copies)
    file(REMOVE ${kvx_ignore_copies})
  endif()
  configure_file(${kvx_ignore_list} ${KVX_FUZZ_COVERAGE_IGNORE} COPYONLY)
endif()

function(kvx_fuzz_coverage name)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(KVX_FUZZ AND NOT folder MATCHES "^primitives(/|$)")
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link
                           -fsanitize-coverage-ignorelist=${KVX_FUZZ_COVERAGE_IGNORE})
  endif()
endfunction()

# Kernel-code libraries: the driver and the primitives. No exceptions, no RTTI.
function(kvx_kernel_library name)
  add_library(${name} STATIC ${ARGN})
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  kvx_fuzz_coverage(${name})
endfunction()

# Tables made by tools/tablegen at build time land under this folder, in a sub-folder named after
# the library that compiles them. kvx_generated_sources(target file...) compiles such files (paths
# relative to the folder) into the target and orders the generator before it.
set(KVX_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
function(kvx_generated_sources target)
  foreach(file IN LISTS ARGN)
    set(path ${KVX_GENERATED_DIR}/${file})
    set_source_files_properties(${path} PROPERTIES GENERATED TRUE)
    target_sources(${target} PRIVATE ${path})
  endforeach()
  target_include_directories(${target} PUBLIC ${KVX_GENERATED_DIR})
  add_dependencies(${target} kvx_tables)
endfunction()

# Platform, simulator, host and tool libraries: ordinary C++. Each compiles as one unit (a unity
# build, like the test programs) that parses the standard headers once, in about a third of the CPU
# time of its files compiled one by one; with a unit per library the cores still share the work.
# A file's local helpers must therefore not share a name with another file's in the same library.
# -DKVX_LIBRARY_UNITY=OFF compiles every file on its own; KVX_LIBRARY_UNITY_BATCH above 0 splits a
# library into units of that many files.
option(KVX_LIBRARY_UNITY "Compile the platform, simulator, host and tool libraries as unity builds" ON)
set(KVX_LIBRARY_UNITY_BATCH 0 CACHE STRING "Library sources per unity unit (0: the whole library)")
function(kvx_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(KVX_LIBRARY_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KVX_LIBRARY_UNITY_BATCH})
  endif()
  kvx_fuzz_coverage(${name})
endfunction()

# The test programs' own sources (fixtures, doubles, test bodies) are compiled without
# optimisation: they drive the libraries, which keep the build's own optimisation and do the work,
# and optimising GoogleTest and fixture code took half of the tests' compile time for no gain in
# their run. The numeric libraries' test programs (NUMERIC) compute reference models of their own
# (transforms, filters, sums over millions of samples) and keep -O1, where they run two to three
# times faster.
set(KVX_TEST_OPT "-O0" CACHE STRING "Optimisation of the test programs' own sources")
set(KVX_NUMERIC_TEST_OPT "-O1" CACHE STRING "Optimisation of the sources of test programs marked NUMERIC")

# The test programs' sources are compiled a few at a time as one unit (a unity build): each unit
# parses GoogleTest and the standard headers once and instantiates their templates once, which
# roughly halves the tests' compile time. Files that clash with their neighbours in one unit
# (same-named helpers in anonymous namespaces, macros) are kept apart with
# SKIP_UNITY_BUILD_INCLUSION. Configure with -DKVX_TEST_UNITY=OFF to compile every file on its
# own, e.g. to see that each one includes what it uses.
option(KVX_TEST_UNITY "Compile the test programs' sources in batches (unity build)" ON)
set(KVX_TEST_UNITY_BATCH 8 CACHE STRING "Test sources per unity unit")

# The test programs' compile units take GoogleTest and the standard headers they use most from a
# precompiled header instead of parsing them each time (about a second of each unit's compile). A
# compiler takes a precompiled header only as built with the unit's own optimisation and RTTI
# setting, so there is one per pair the programs use, each built by a small program of its own
# (kvx_test_pch_<opt>_<rtti>) with the tests' flags. Sources with options of their own (a C source,
# one built without exceptions) parse their headers as before. -DKVX_TEST_PCH=OFF parses them in
# every unit.
option(KVX_TEST_PCH "Precompile GoogleTest and common standard headers for the test programs" ON)
set(KVX_TEST_PCH_HEADERS <gtest/gtest.h> <algorithm> <atomic> <chrono> <cmath> <condition_variable> <cstdint>
    <cstring> <functional> <map> <memory> <mutex> <random> <sstream> <string> <thread> <vector>)

# Run at the end of the folder that made the test program, once its own options are set.
function(kvx_test_pch name opt)
  get_target_property(options ${name} COMPILE_OPTIONS)
  set(rtti rtti)
  if(options AND "-fno-rtti" IN_LIST options)
    set(rtti nortti)
  endif()
  string(REPLACE "-" "" level "${opt}")
  set(host kvx_test_pch_${level}_${rtti})
  if(NOT TARGET ${host})
    add_executable(${host} ${PROJECT_SOURCE_DIR}/tests/support/PchHost.cpp)
    target_link_libraries(${host} PRIVATE GTest::gtest)
    target_compile_options(${host} PRIVATE ${opt})
    if(rtti STREQUAL "nortti")
      target_compile_options(${host} PRIVATE -fno-rtti)
    endif()
    target_precompile_headers(${host} PRIVATE ${KVX_TEST_PCH_HEADERS})
  endif()
  target_precompile_headers(${name} REUSE_FROM ${host})
  get_target_property(sources ${name} SOURCES)
  foreach(source IN LISTS sources)
    get_source_file_property(own ${source} COMPILE_OPTIONS)
    if(source MATCHES "\\.c$" OR own)
      set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# How the GoogleTest programs meet CTest.
# - One CTest per test case (the normal build): each case runs in a process of its own, so a crash
#   or a machine fault names its case and ends nothing else, and the cases spread over the cores.
# - One CTest per program (the default under the sanitizers, where starting a process costs more
#   than most cases take): the CTest is named after the program and runs all its cases in one
#   process; GoogleTest's summary at the end of its output names each failing case.
if(KVX_SANITIZE OR KVX_TSAN)
  set(KVX_TEST_PER_PROGRAM_DEFAULT ON)
else()
  set(KVX_TEST_PER_PROGRAM_DEFAULT OFF)
endif()
option(KVX_TEST_PER_PROGRAM "Register each test program as one CTest instead of one per test case"
       ${KVX_TEST_PER_PROGRAM_DEFAULT})
# Every test's time limit (seconds), for all trees, is set here. A limit is there to end a test
# that hangs, not to judge a slow machine: `bash scripts/test.sh` runs as many tests as the machine
# has cores, and a machine already busy with other work (several times more runnable threads than
# cores) runs each of them several times slower than it runs alone. So each limit is about ten
# times the slowest test of its kind measured alone on a quiet 8-core machine, or more:
# - a light test case: at most about 5 s (KvxTruthTest.SignalsAtEachPhaseLeaveValidFiles and
#   KvxTruthTest.DamageBeforeAQuietEndIsNamedAsDamage, at a load of 9);
# - a heavy one (`large`) and the source checks: about 37 s (WireFadeTest.EverySwitchMatches...),
#   and Includes.EachHeaderCompilesAlone and Includes.EachLibrarySourceCompilesAlone take 80 to
#   95 s of processor time each over the cores they find;
# - a whole program, the sanitizer trees' CTest: about 570 s of processor time on a loaded machine
#   (wire_table_tests under AddressSanitizer+UBSan).
# A test that does hang is mostly ended sooner, and named, by the harness's watchdogs: a deadlock
# or a thread spinning without progress ends the process with a report of every thread.
set(KVX_TEST_TIMEOUT 300)
set(KVX_LARGE_TEST_TIMEOUT 1800)
set(KVX_TEST_PROGRAM_TIMEOUT 4800)

# Heavy tests carry the `large` label (ctest -LE large leaves them out) and a high COST, so that
# CTest starts them first and the light ones fill the cores around them.
set(KVX_LARGE_PROPERTIES LABELS large COST 1000)
# Registered per program, a program's COST is its own (kvx_test's COST, about its seconds under the
# sanitizers on two cores): a tree measured by no run yet (CI's clean clone) starts the longest
# programs first, instead of leaving one of them to run alone at the end.

# A GoogleTest program registered with CTest. PROPERTIES are CTest properties of every case (per
# case) or of the program (per program), e.g. RUN_SERIAL TRUE; the time limits above are the
# tests' own. LARGE lists GoogleTest filter patterns of the program's heavy cases: per case they
# alone get the large properties and limit (LARGE * : every case is heavy); per program the
# program gets the `large` label, and COST (none by default) orders it among the programs.
# NUMERIC compiles the program's own sources at KVX_NUMERIC_TEST_OPT instead of KVX_TEST_OPT.
# kvx_test(name SOURCES a.cpp b.cpp LIBS lib1 lib2 [NUMERIC] [COST seconds] [PROPERTIES ...]
#          [LARGE Suite.Case Suite/*.Case/* ...])
function(kvx_test name)
  cmake_parse_arguments(T "NUMERIC" "COST" "SOURCES;LIBS;PROPERTIES;LARGE" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kvx_test_main GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set(opt ${KVX_TEST_OPT})
  if(T_NUMERIC)
    set(opt ${KVX_NUMERIC_TEST_OPT})
  endif()
  target_compile_options(${name} PRIVATE ${opt})
  if(KVX_TEST_PCH)
    # A deferred call reads its arguments when it runs: they are written into it now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL kvx_test_pch [[${name}]] [[${opt}]])")
  endif()
  if(KVX_TEST_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KVX_TEST_UNITY_BATCH})
  endif()
  if(KVX_TEST_PER_PROGRAM)
    set(program_properties ${T_PROPERTIES})
    if(T_LARGE)
      list(APPEND program_properties LABELS large)
    endif()
    if(T_COST)
      list(APPEND program_properties COST ${T_COST})
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${program_properties} TIMEOUT ${KVX_TEST_PROGRAM_TIMEOUT})
  elseif(T_LARGE STREQUAL "*")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                         PROPERTIES ${T_PROPERTIES} ${KVX_LARGE_PROPERTIES} TIMEOUT ${KVX_LARGE_TEST_TIMEOUT})
  elseif(T_LARGE)
    list(JOIN T_LARGE ":" large)
    gtest_discover_tests(${name} TEST_FILTER "${large}" DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                         PROPERTIES ${T_PROPERTIES} ${KVX_LARGE_PROPERTIES} TIMEOUT ${KVX_LARGE_TEST_TIMEOUT})
    gtest_discover_tests(${name} TEST_FILTER "-${large}" DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                         PROPERTIES ${T_PROPERTIES} TIMEOUT ${KVX_TEST_TIMEOUT})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                         PROPERTIES ${T_PROPERTIES} TIMEOUT ${KVX_TEST_TIMEOUT})
  endif()
endfunction()
