# olvane_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest program; every test case becomes its own CTest test.
function(olvane_add_test name)
  if(NOT OLVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # The optimised build tests the optimised libraries; the test code itself needs little
  # optimising, and -O1 compiles GoogleTest's expansions in about two thirds of the time.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release>:-O1>)
  set(_props "")
  if(T_LABELS)
    set(_props PROPERTIES LABELS "${T_LABELS}")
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
