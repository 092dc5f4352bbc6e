# Every target of the project links tsn_warnings. Warnings are errors only
# when TSN_WERROR is on (./test.sh and CI turn it on): a user's or packager's
# build with another compiler must not fail on a warning that compiler is
# the first to give.
option(TSN_WERROR "Treat compiler warnings as errors" OFF)
add_library(tsn_warnings INTERFACE)
target_compile_options(tsn_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion
  $<$<BOOL:${TSN_WERROR}>:-Werror>
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast>)

# GCC 12 at -O3 (the Release build) inlines libstdc++'s string and vector
# code so deeply that its flow-based checks report copies and reads they
# cannot prove in range, in code that is clean at -O2 and with GCC 13 (GCC
# bugs 105329, 105651, 106199, 107852: "+" on std::string, vectors built from
# initialiser lists, memcmp of vectors). Only those four checks, only there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(tsn_warnings INTERFACE
    $<$<AND:$<CONFIG:Release>,$<COMPILE_LANGUAGE:CXX>>:-Wno-restrict;-Wno-maybe-uninitialized;-Wno-array-bounds;-Wno-stringop-overread>)
endif()
