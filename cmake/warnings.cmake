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
