# Cross-build for x64 Windows with MinGW-w64 GCC (posix thread model):
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
# Test programs run under wine64 (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TSN_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Debian's wine64 package keeps the loader out of PATH, in /usr/lib/wine.
find_program(TSN_WINE64 NAMES wine64
  PATHS /usr/lib/wine /usr/lib64/wine /opt/wine-stable/bin
  NO_CMAKE_FIND_ROOT_PATH)
if(TSN_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TSN_WINE64})
endif()
