# The compile options of a test program beyond the project's. The donor of the tests'
# precompiled header takes them too: a header precompiled with other options is refused.
function(_olvane_test_compile_options target)
  # The optimised build tests the optimised libraries; the test code itself needs little
  # optimising, and -O1 compiles GoogleTest's expansions in about two thirds of the time.
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
  set_property(TARGET ${target} PROPERTY OLVANE_NO_FUZZ_COVERAGE ON)
endfunction()

# olvane_add_test_pch(): with clang, a precompiled header that every test program reuses.
# A test program is one file that reads GoogleTest, GoogleMock and much of the standard
# library before its own code, a third of its compile time and more; clang reads them once per
# build instead. GCC's builds go without: its precompiled header, over 100 MB, takes about as
# long to load as these headers take to parse. The header holds those and none of ours: a
# test may see more of the standard library than it includes, but nothing of the project.
# The donor is a program built with the tests' options (PIE, sanitizers, optimisation level)
# and no definitions but GoogleTest's own, which every test has. clang refuses the header in a
# test that gives one of the donor's macros another value, but would silently keep a macro the
# donor defines and the test does not: hence a donor that links nothing else. A test may add
# definitions of its own (its data folder, say) that the standard library and GoogleTest do
# not read: no _GLIBCXX_* or GTEST_* for single tests.
function(olvane_add_test_pch)
  if(NOT OLVANE_TESTS OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  add_executable(olvane_test_pch ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(olvane_test_pch PRIVATE GTest::gtest GTest::gmock)
  _olvane_test_compile_options(olvane_test_pch)
  # Without it, clang writes the headers' times into the precompiled header, which then
  # differs in every fresh build folder, and so does the cache key of every test.
  target_compile_options(olvane_test_pch PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  # ccache compiles a file that uses a precompiled header only when told that no macro of the
  # file changes what the header means and that no date or time macro is in use (neither is,
  # in the tests); it is told so for the tests alone, beside what its settings already say.
  if(OLVANE_CCACHE)
    execute_process(COMMAND ${OLVANE_CCACHE} --get-config sloppiness OUTPUT_VARIABLE _sloppiness
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REGEX REPLACE "[ ,]+" "," _sloppiness "${_sloppiness},pch_defines,time_macros")
    string(REGEX REPLACE "^," "" _sloppiness "${_sloppiness}")
    set_property(TARGET olvane_test_pch PROPERTY CXX_COMPILER_LAUNCHER
                 ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=${_sloppiness} ${OLVANE_CCACHE})
  endif()
  target_precompile_headers(olvane_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem> <fstream>
    <functional> <map> <memory> <optional> <random> <set> <sstream> <stdexcept> <string>
    <thread> <vector>)
endfunction()

# olvane_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest program; every test case becomes its own CTest test.
function(olvane_add_test name)
  if(NOT OLVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  _olvane_test_compile_options(${name})
  if(TARGET olvane_test_pch)
    target_precompile_headers(${name} REUSE_FROM olvane_test_pch)
    get_target_property(_launcher olvane_test_pch CXX_COMPILER_LAUNCHER)
    if(_launcher)
      set_property(TARGET ${name} PROPERTY CXX_COMPILER_LAUNCHER ${_launcher})
    endif()
  endif()
  # No test reaches the machine's own system bus, and through it an avahi-daemon that would
  # announce on the machine's real links: a test that wants a bus starts its own and names it.
  set(_props PROPERTIES ENVIRONMENT "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent")
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  # Listing a program's tests is quick, but on a loaded machine an instrumented program can
  # take longer to start than the default five seconds allow.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_PREFIX "${name}." ${_props})
endfunction()

# olvane_add_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
function(olvane_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# olvane_add_library_tests(<prefix> <library>): every tests/*_test.cpp of the calling folder
# becomes the unit test program <prefix>_<name> linked with the library, with the runtime's
# test helpers (log capture, peer processes, run-loop pumping) on its include path. Names
# listed in OLVANE_SYSTEM_TESTS_<prefix> (root, a namespace, a service) are labelled system.
function(olvane_add_library_tests prefix library)
  if(NOT OLVANE_TESTS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(source IN LISTS sources)
    get_filename_component(name "${source}" NAME_WE)
    set(labels unit)
    if(name IN_LIST OLVANE_SYSTEM_TESTS_${prefix})
      set(labels system)
    endif()
    olvane_add_test(${prefix}_${name} SOURCES ${source} LIBS ${library} LABELS ${labels})
    target_include_directories(${prefix}_${name} PRIVATE ${PROJECT_SOURCE_DIR}/ext/kavrone/tests)
  endforeach()
endfunction()

# olvane_lean_start(<target> <result-variable>): a program started often or waited for at start
# takes the C++ runtime and the runtime library's C dependencies from their static archives and
# records only the shared libraries it still calls (--as-needed): the dynamic loader's opening,
# mapping and binding of every shared library was most of such a start. Only where our own
# libraries are static (not the sanitized builds); <result-variable> is set ON where it applies.
# The archives come first: LLVM's linker then takes a symbol from them and no longer needs the
# shared library that the runtime library names.
#
# The dynamic section goes into a read-only segment (-z rodynamic; glibc 2.35 and later read it
# there and leave the debugger's entry out). Where it shares the writable segment, the loader's
# first read of it maps the pages around it read-only, and applying the relocations then faults
# on each of them again, copies it and flushes the TLB: some twenty of those per start, and a
# flush is dear on a virtual machine (tens of microseconds). GNU ld cannot make .dynamic
# read-only, and LLVM's linker before version 15 packs relative relocations without the version
# tag that glibc requires, so they stay unpacked: a few hundred kilobytes read in a few faults,
# against a second fault and a flush per page of relocated data.
function(olvane_lean_start target result)
  set(${result} OFF PARENT_SCOPE)
  if(NOT OLVANE_LLD OR BUILD_SHARED_LIBS OR OLVANE_SANITIZE OR OLVANE_TSAN OR OLVANE_FUZZ)
    return()
  endif()
  set(archives)
  foreach(archive libyajl_s.a libuv_a.a libhttp_parser.a)
    string(MAKE_C_IDENTIFIER "OLVANE_LEAN_${archive}" variable)
    find_library(${variable} NAMES ${archive})
    if(${variable})
      list(APPEND archives ${${variable}})
    endif()
  endforeach()
  include(CheckLinkerFlag)
  check_linker_flag(CXX "LINKER:-z,rodynamic" OLVANE_READ_ONLY_DYNAMIC)
  if(OLVANE_READ_ONLY_DYNAMIC)
    target_link_options(${target} PRIVATE LINKER:-z,rodynamic)
  endif()
  target_link_libraries(${target} PRIVATE ${archives})
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc LINKER:--as-needed)
  set(${result} ON PARENT_SCOPE)
endfunction()
