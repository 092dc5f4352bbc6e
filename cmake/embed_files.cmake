# Turns files into a C++ source of byte arrays, run as a script:
#   cmake -DOUT=<file.cpp> -DNAMES=<n1;n2;...> -DFILES=<f1;f2;...> -P embed_files.cmake
# NAMES are the names the program serves the files by, FILES the files, in
# the same order. The source defines tsn::web::embedded_assets() (web/assets.h).
# Plain CMake (file(READ ... HEX)), so that every build, the MinGW cross
# build too, makes the same source without a tool of the build host.
list(LENGTH NAMES _count)
list(LENGTH FILES _files)
if(NOT _count EQUAL _files)
  message(FATAL_ERROR "embed_files: ${_count} names for ${_files} files")
endif()
set(_arrays "")
set(_table "")
math(EXPR _last "${_count} - 1")
foreach(i RANGE ${_last})
  list(GET NAMES ${i} _name)
  list(GET FILES ${i} _file)
  file(READ "${_file}" _hex HEX)
  string(LENGTH "${_hex}" _digits)
  math(EXPR _size "${_digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  # Eight bytes a line keeps the source readable by editors.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],))" "\\1\n" _bytes "${_bytes}")
  # A NUL after the bytes: no array is empty, and the size leaves it out.
  string(APPEND _arrays "const unsigned char a${i}[] = {\n${_bytes}0x00};\n")
  string(APPEND _table "    {\"${_name}\", std::string_view(reinterpret_cast<const char*>(a${i}), ${_size})},\n")
endforeach()
set(_text "// Made by cmake/embed_files.cmake from the files in station/web/assets/ and\n// the chart library; do not edit.\n#include \"web/assets.h\"\n\nnamespace tsn::web {\n\nnamespace {\n\n${_arrays}\n}  // namespace\n\nstd::span<const asset> embedded_assets() noexcept {\n    static const asset table[] = {\n${_table}    };\n    return table;\n}\n\n}  // namespace tsn::web\n")
# Written only when it changed, so that a rerun rebuilds nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" _old)
  if(_old STREQUAL _text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${_text}")
