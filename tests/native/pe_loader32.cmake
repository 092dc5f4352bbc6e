# win32.lib_cases: the 32-bit DLLs run the library cases without a 32-bit
# Windows. lib_cases.c is built as a 32-bit x86 Linux program with the host's
# compiler (-m32, SSE2 as in cmake/lib32.cmake) and linked with pe_loader32.c,
# which loads sigfilt32.dll and densgrid32.dll into it; qemu-i386 runs it
# where the kernel cannot run 32-bit programs. Its output must be that of the
# Linux lib_cases, byte for byte. Skipped, with a note, when the host has no
# 32-bit C compiler (gcc-multilib).
find_program(TSN_HOST_CC NAMES gcc cc NO_CMAKE_FIND_ROOT_PATH)
find_program(TSN_QEMU_I386 NAMES qemu-i386 qemu-i386-static NO_CMAKE_FIND_ROOT_PATH)
if(NOT TSN_HOST_CC)
  message(STATUS "win32.lib_cases: no host C compiler, the 32-bit DLLs are not run")
  return()
endif()

set(_pe32_flags -m32 -msse2 -mfpmath=sse -O2 -ffp-contract=off -std=c11)
get_target_property(_pe32_warnings tsn_warnings INTERFACE_COMPILE_OPTIONS)
string(GENEX_STRIP "${_pe32_warnings}" _pe32_warnings)
if(TSN_WERROR)
  list(APPEND _pe32_warnings -Werror)
endif()

set(_pe32_probe_dir ${CMAKE_BINARY_DIR}/CMakeFiles/pe-loader32-probe)
file(MAKE_DIRECTORY ${_pe32_probe_dir})
file(WRITE ${_pe32_probe_dir}/probe.c "int main(void) { return 0; }\n")
execute_process(
  COMMAND ${TSN_HOST_CC} ${_pe32_flags} ${_pe32_probe_dir}/probe.c -o ${_pe32_probe_dir}/probe
  RESULT_VARIABLE _pe32_probe_rc OUTPUT_QUIET ERROR_QUIET)
if(NOT _pe32_probe_rc EQUAL 0)
  message(STATUS "win32.lib_cases: ${TSN_HOST_CC} cannot build -m32 programs (install gcc-multilib), "
                 "the 32-bit DLLs are not run")
  return()
endif()

set(_pe32_runner ${TSN_TEST_DIR}/lib_cases32_pe)
add_custom_command(
  OUTPUT ${_pe32_runner}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TSN_TEST_DIR}
  COMMAND ${TSN_HOST_CC} ${_pe32_flags} ${_pe32_warnings}
          -I${PROJECT_SOURCE_DIR}/sigfilt -I${PROJECT_SOURCE_DIR}/densgrid
          -o ${_pe32_runner}
          ${CMAKE_CURRENT_SOURCE_DIR}/lib_cases.c ${CMAKE_CURRENT_SOURCE_DIR}/pe_loader32.c
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/lib_cases.c ${CMAKE_CURRENT_SOURCE_DIR}/pe_loader32.c
          ${PROJECT_SOURCE_DIR}/sigfilt/sigfilt.h ${PROJECT_SOURCE_DIR}/densgrid/densgrid.h
  COMMENT "Building lib_cases32_pe (32-bit Linux, loads the 32-bit DLLs)"
  VERBATIM)
add_custom_target(lib_cases32_pe ALL DEPENDS ${_pe32_runner})

set(_pe32_run ${_pe32_runner})
if(TSN_QEMU_I386)
  set(_pe32_run ${TSN_QEMU_I386} ${_pe32_runner})
endif()
add_test(NAME win32.lib_cases
  COMMAND ${_check} same-output ${TSN_LINUX_LIB_CASES} --
          ${CMAKE_COMMAND} -E env TSN_SIGFILT_DLL=$<TARGET_FILE:sigfilt> TSN_DENSGRID_DLL=$<TARGET_FILE:densgrid>
          ${_pe32_run})
set_tests_properties(win32.lib_cases PROPERTIES TIMEOUT 300 LABELS "libs;windows")
