# The station's dependencies in a Windows cross build (MinGW-w64), where
# Debian has no packages of them for the target:
#   fmt            header-only (FMT_HEADER_ONLY) from the Debian headers
#   nlohmann_json  header-only from the Debian headers
#   CLI11          header-only from the Debian headers
#   Boost          header-only (Beast, Asio) from the Debian headers
#   GoogleTest     built from the Debian sources (/usr/src/googletest)
#   OpenSSL        not used: the platform floor hashes and draws random bytes
#                  with Windows CNG
# Only the three header folders are put on the include path (through links in
# the build tree), never /usr/include itself, whose C library headers belong
# to Linux.
#
# Defines the targets fmt::fmt, nlohmann_json::nlohmann_json, CLI11::CLI11 and Boost::headers as the Linux
# build has them; GoogleTest's own build defines GTest::gtest, GTest::gtest_main
# and GTest::gmock.

set(_deps_include ${CMAKE_BINARY_DIR}/windows-deps/include)
file(MAKE_DIRECTORY ${_deps_include})
foreach(_dir fmt nlohmann CLI boost)
  if(NOT EXISTS /usr/include/${_dir})
    message(FATAL_ERROR "/usr/include/${_dir} is missing (scripts/setup installs it)")
  endif()
  if(NOT EXISTS ${_deps_include}/${_dir})
    file(CREATE_LINK /usr/include/${_dir} ${_deps_include}/${_dir} SYMBOLIC)
  endif()
endforeach()

add_library(tsn_fmt_header_only INTERFACE)
target_include_directories(tsn_fmt_header_only SYSTEM INTERFACE ${_deps_include})
target_compile_definitions(tsn_fmt_header_only INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS tsn_fmt_header_only)

add_library(tsn_nlohmann_json INTERFACE)
target_include_directories(tsn_nlohmann_json SYSTEM INTERFACE ${_deps_include})
add_library(nlohmann_json::nlohmann_json ALIAS tsn_nlohmann_json)

add_library(tsn_cli11 INTERFACE)
target_include_directories(tsn_cli11 SYSTEM INTERFACE ${_deps_include})
add_library(CLI11::CLI11 ALIAS tsn_cli11)

add_library(tsn_boost_headers INTERFACE)
target_include_directories(tsn_boost_headers SYSTEM INTERFACE ${_deps_include})
add_library(Boost::headers ALIAS tsn_boost_headers)

set(TSN_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows test programs")
if(NOT EXISTS ${TSN_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${TSN_GTEST_SOURCE_DIR} (Debian package googletest)")
endif()
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${TSN_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
