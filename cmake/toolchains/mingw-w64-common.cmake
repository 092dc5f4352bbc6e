# Shared part of the MinGW-w64 toolchain files: set TSN_MINGW_TRIPLE and
# CMAKE_SYSTEM_PROCESSOR, then include this file.
#
# The -posix compilers (thread model posix, winpthreads) so that the station's
# std::thread and std::mutex work once it builds for Windows. libgcc,
# libstdc++ and winpthreads are linked statically (-static): a program or DLL
# needs nothing beyond what Windows itself has (KERNEL32 and the C runtime).
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${TSN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TSN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TSN_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${TSN_MINGW_TRIPLE}-objdump CACHE FILEPATH "objdump of the target")

# Libraries and headers of the target only from the MinGW sysroot; programs
# (cmake, the emulator) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TSN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
