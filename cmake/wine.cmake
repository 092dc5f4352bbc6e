# Windows programs under the emulator (wine), for a cross build whose
# toolchain sets CMAKE_CROSSCOMPILING_EMULATOR.
#
# wine runs headless in a prefix of its own in the build folder; no Mono or
# Gecko installer (mscoree, mshtml off), no debug output. The test
# win<bits>.wine_prefix creates the prefix (fixture "wine"), the test
# win<bits>.wine_server_exit waits for the wine server to leave. Programs find
# the DLLs through WINEPATH.
#
# Defines TSN_WINE_ENV (the environment of every test run under wine) and
# TSN_WIN_BITS; TSN_WINE_ENV stays empty without an emulator.

math(EXPR TSN_WIN_BITS "${CMAKE_SIZEOF_VOID_P} * 8")
set(TSN_WINE_ENV "")
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  return()
endif()

get_filename_component(_wine_dir ${CMAKE_CROSSCOMPILING_EMULATOR} DIRECTORY)
find_program(TSN_WINESERVER NAMES wineserver64 wineserver HINTS ${_wine_dir} PATHS /usr/lib/wine
  NO_CMAKE_FIND_ROOT_PATH)
set(TSN_WINE_ENV
  WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
  WINEDEBUG=-all
  WINEDLLOVERRIDES=mscoree,mshtml=
  DISPLAY=
  WINEPATH=Z:${CMAKE_BINARY_DIR}/bin)
add_test(NAME win${TSN_WIN_BITS}.wine_prefix
  COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init)
set_tests_properties(win${TSN_WIN_BITS}.wine_prefix PROPERTIES
  ENVIRONMENT "${TSN_WINE_ENV}" FIXTURES_SETUP wine TIMEOUT 300 LABELS "windows")
if(TSN_WINESERVER)
  add_test(NAME win${TSN_WIN_BITS}.wine_server_exit COMMAND ${TSN_WINESERVER} --wait)
  set_tests_properties(win${TSN_WIN_BITS}.wine_server_exit PROPERTIES
    ENVIRONMENT "${TSN_WINE_ENV}" FIXTURES_CLEANUP wine TIMEOUT 60 LABELS "windows")
endif()
