# Every target of the project links tsn_warnings: warnings are errors.
add_library(tsn_warnings INTERFACE)
target_compile_options(tsn_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast>)
