include(GoogleTest)

# tsn_test(name SRCS a.cpp b.cpp DEPS lib1 lib2 [LABELS l1] [RESOURCE_LOCK r])
# One GoogleTest program in build/tests, its cases registered with CTest.
#
# In a Windows build a program named in TSN_WINDOWS_SKIP_<name> (the reason)
# is not built; its test says why it is skipped.
function(tsn_test name)
  cmake_parse_arguments(T "" "RESOURCE_LOCK" "SRCS;DEPS;LABELS" ${ARGN})
  if(WIN32 AND DEFINED TSN_WINDOWS_SKIP_${name})
    add_test(NAME win${TSN_WIN_BITS}.${name}
      COMMAND ${CMAKE_COMMAND} -E echo "skipped on Windows: ${TSN_WINDOWS_SKIP_${name}}")
    set_tests_properties(win${TSN_WIN_BITS}.${name} PROPERTIES
      SKIP_REGULAR_EXPRESSION "skipped on Windows" LABELS windows)
    return()
  endif()
  add_executable(${name} ${T_SRCS})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest_main GTest::gmock tsn_warnings)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TSN_TEST_DIR})
  set(props "")
  if(T_LABELS AND NOT WIN32)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(TSN_SANITIZE)
    # The sanitizer runtime intercepts dlopen, so the loader searches the
    # runtime's own RUNPATH instead of the program's: point it at lib/.
    list(APPEND props ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/lib")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  if(WIN32)
    # Under wine each program is one test: a wine start per case would cost
    # more than the cases themselves.
    add_test(NAME win${TSN_WIN_BITS}.${name} COMMAND ${name} --gtest_brief=1 WORKING_DIRECTORY ${TSN_TEST_DIR})
    set_tests_properties(win${TSN_WIN_BITS}.${name} PROPERTIES ${props} LABELS "windows;${T_LABELS}"
      ENVIRONMENT "${TSN_WINE_ENV}" FIXTURES_REQUIRED wine TIMEOUT 600)
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${TSN_TEST_DIR}
    PROPERTIES ${props})
endfunction()

# A test program of the station: <name>.cpp with the shared test support
# (station trees, fixtures, harnesses) on its include path.
#   tsn_station_test(name DEPS ... [LABELS ...] [RESOURCE_LOCK lock])
function(tsn_station_test name)
  tsn_test(${name} SRCS ${name}.cpp ${ARGN})
  if(NOT TARGET ${name})
    return()  # skipped on this system
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE TSN_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
endfunction()
