# Cross-build for 32-bit x86 Windows with MinGW-w64 GCC (posix thread model):
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-i686.cmake
# No emulator: the 32-bit test programs are checked, not run, unless a
# 32-bit wine is set as CMAKE_CROSSCOMPILING_EMULATOR by hand.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TSN_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Double arithmetic in SSE2 registers, as in the 32-bit Linux build, never on
# the x87 unit: results are bit-identical to the x64 and Linux builds. Windows
# and 32-bit callers built by other compilers keep the stack only 4-byte
# aligned: functions that want 16-byte aligned stack slots realign it.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -mincoming-stack-boundary=2")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -mincoming-stack-boundary=2")
