# 32-bit x86 builds of the native C libraries, for stations that load them
# into a 32-bit process, and of the case runner that proves their results are
# bit-identical to the 64-bit builds.
#
# They go to ${TSN_LIB32_DIR}: libsigfilt.so, libdensgrid.so, lib_cases32.
# The compiler is called directly with explicit flags so that nothing of the
# 64-bit configuration leaks in (sanitizers in particular: the 32-bit
# artefacts run without the sanitizer runtime). SSE2 arithmetic keeps double
# results free of x87 extended precision.
#
# Defines, when the 32-bit build is possible:
#   target  tsn_lib32 (part of ALL)
#   TSN_LIB32_SIGFILT, TSN_LIB32_DENSGRID, TSN_LIB32_CASES  paths of the artefacts

if(NOT TSN_LIB32)
  return()
endif()

set(_lib32_flags -m32 -msse2 -mfpmath=sse -O2 -ffp-contract=off -std=c11)

# The project's warning set, minus the C++-only entries.
get_target_property(_lib32_warnings tsn_warnings INTERFACE_COMPILE_OPTIONS)
string(GENEX_STRIP "${_lib32_warnings}" _lib32_warnings)
if(TSN_WERROR)
  list(APPEND _lib32_warnings -Werror)
endif()

# Can this compiler build and link 32-bit code here (multilib installed)?
set(_lib32_probe_dir ${CMAKE_BINARY_DIR}/CMakeFiles/lib32-probe)
file(MAKE_DIRECTORY ${_lib32_probe_dir})
file(WRITE ${_lib32_probe_dir}/probe.c
  "#include <stdio.h>\nint main(void) { printf(\"%d\\n\", (int)sizeof(void*)); return 0; }\n")
execute_process(
  COMMAND ${CMAKE_C_COMPILER} ${_lib32_flags} ${_lib32_probe_dir}/probe.c -o ${_lib32_probe_dir}/probe
  RESULT_VARIABLE _lib32_probe_rc
  OUTPUT_QUIET ERROR_VARIABLE _lib32_probe_err)
if(NOT _lib32_probe_rc EQUAL 0)
  message(STATUS "lib32: ${CMAKE_C_COMPILER} cannot build -m32 programs, 32-bit libraries skipped "
                 "(install gcc-multilib): ${_lib32_probe_err}")
  return()
endif()

set(TSN_LIB32_SIGFILT ${TSN_LIB32_DIR}/libsigfilt.so)
set(TSN_LIB32_DENSGRID ${TSN_LIB32_DIR}/libdensgrid.so)
set(TSN_LIB32_CASES ${TSN_LIB32_DIR}/lib_cases32)

# tsn_lib32_library(<output> <source> <version script> <header>...)
function(tsn_lib32_library out src map)
  get_filename_component(_name ${out} NAME)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TSN_LIB32_DIR}
    COMMAND ${CMAKE_C_COMPILER} ${_lib32_flags} ${_lib32_warnings}
            -fPIC -shared -fvisibility=hidden
            -Wl,--version-script=${map} -Wl,-soname,${_name} -Wl,--no-undefined
            -o ${out} ${src}
    DEPENDS ${src} ${map} ${ARGN}
    COMMENT "Building 32-bit ${_name}"
    VERBATIM)
endfunction()

tsn_lib32_library(${TSN_LIB32_SIGFILT}
  ${PROJECT_SOURCE_DIR}/sigfilt/sigfilt.c ${PROJECT_SOURCE_DIR}/sigfilt/sigfilt.map
  ${PROJECT_SOURCE_DIR}/sigfilt/sigfilt.h)
tsn_lib32_library(${TSN_LIB32_DENSGRID}
  ${PROJECT_SOURCE_DIR}/densgrid/densgrid.c ${PROJECT_SOURCE_DIR}/densgrid/densgrid.map
  ${PROJECT_SOURCE_DIR}/densgrid/densgrid.h)

# The case runner, linked to the 32-bit libraries beside it.
add_custom_command(
  OUTPUT ${TSN_LIB32_CASES}
  COMMAND ${CMAKE_C_COMPILER} ${_lib32_flags} ${_lib32_warnings}
          -I${PROJECT_SOURCE_DIR}/sigfilt -I${PROJECT_SOURCE_DIR}/densgrid
          -o ${TSN_LIB32_CASES} ${PROJECT_SOURCE_DIR}/tests/native/lib_cases.c
          ${TSN_LIB32_SIGFILT} ${TSN_LIB32_DENSGRID}
          -Wl,-rpath,$ORIGIN -Wl,--enable-new-dtags
  DEPENDS ${PROJECT_SOURCE_DIR}/tests/native/lib_cases.c
          ${PROJECT_SOURCE_DIR}/sigfilt/sigfilt.h ${PROJECT_SOURCE_DIR}/densgrid/densgrid.h
          ${TSN_LIB32_SIGFILT} ${TSN_LIB32_DENSGRID}
  COMMENT "Building 32-bit lib_cases32"
  VERBATIM)

add_custom_target(tsn_lib32 ALL DEPENDS ${TSN_LIB32_SIGFILT} ${TSN_LIB32_DENSGRID} ${TSN_LIB32_CASES})
