# Where an installed station goes, and its packages.
#
#   cmake --install build --prefix P     P/bin         tsn_base, tsn_node_sim, tsn_plot
#                                        P/lib         libsigfilt.so, libdensgrid.so (with SONAME links)
#                                        P/include     sigfilt.h, densgrid.h
#                                        P/lib/systemd/system/tsn_base.service
#                                        P/share/man/man1/tsn_base.1.gz, tsn_node_sim.1.gz, tsn_plot.1.gz
#                                        P/share/doc/tsn-base/  README.md, docs/ (the guide and the other pages), copyright, changelog.gz,
#                                                      examples/TSRN_ROOT (no key files)
#   cpack -G DEB   (in build/)           tsn-base_<version>_amd64.deb: the programs, the
#                                          libraries with libsigfilt.so (opened by that name),
#                                          the unit, manual pages, docs and lintian overrides,
#                                          under /usr; dependencies from dpkg-shlibdeps, shlibs,
#                                          an ldconfig trigger, a system user "tsn"
#                                        tsn-base-dev_<version>_amd64.deb: the headers and
#                                          libdensgrid.so
#   cpack -G ZIP   (in a Windows build)  tsn_base-<version>-win64.zip: the programs, the DLLs
#                                        and the README side by side in the archive's root
#
# Components: "runtime" (tsn-base) and "development" (tsn-base-dev).
#
# Included from the top-level CMakeLists.txt before the targets are made: the
# folders below (TSN_INSTALL_BINDIR, TSN_INSTALL_LIBDIR) and the install
# RUNPATH must be known when the targets' own install() calls run.

# A Debian package name has no underscore: the package (and its doc folder)
# is tsn-base, the program tsn_base.
set(TSN_PACKAGE_NAME tsn-base)
set(CMAKE_INSTALL_DOCDIR share/doc/${TSN_PACKAGE_NAME} CACHE PATH "Documentation folder (DOCDIR)")
include(GNUInstallDirs)

if(WIN32)
  # The Windows station loads .\sigfilt64.dll from its working directory:
  # programs, DLLs and README sit side by side.
  set(TSN_INSTALL_BINDIR .)
  set(TSN_INSTALL_LIBDIR .)
  set(TSN_INSTALL_DOCDIR .)
else()
  set(TSN_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
  set(TSN_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
  set(TSN_INSTALL_DOCDIR ${CMAKE_INSTALL_DOCDIR})
  # An installed program finds the filter library where the libraries are
  # installed, whatever LIBDIR is (lib, lib64, lib/<multiarch>); the build
  # tree keeps bin/ and lib/ (CMAKE_BUILD_RPATH).
  set(CMAKE_INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  # Where both are the same the programs are linked with it once: a RUNPATH
  # to be rewritten at install time would be padded with a separator, and an
  # empty entry makes the loader search the current directory.
  if(CMAKE_INSTALL_LIBDIR STREQUAL "lib")
    set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
  endif()
  set(TSN_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING
    "Folder of systemd system units, relative to the install prefix")
  # The native libraries whose unversioned link lib<name>.so goes with the
  # runtime, not with the headers: the station opens these by that plain
  # name at run time (dlopen), so without the link it cannot start
  # (cmake/native_lib.cmake; the lintian override below says why).
  set(TSN_RUNTIME_NAMELINKS sigfilt)
endif()

set(TSN_MAINTAINER "tsn-base maintainers <maintainers@tsn-base.invalid>" CACHE STRING
  "Maintainer of the Debian packages, \"Name <address>\" (the default is a placeholder: set your own)")

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${TSN_INSTALL_DOCDIR} COMPONENT runtime)
# The pages the README links to (the operator's guide first of all), in
# docs/ beside it, so that its links hold in the installed tree.
file(GLOB _doc_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png)
install(FILES ${_doc_pages} DESTINATION ${TSN_INSTALL_DOCDIR}/docs COMPONENT runtime)

if(NOT WIN32)
  # Manual pages and the changelog go compressed, as Debian has them, with
  # gzip -9n: no file name and no time stamp in the header, so every build
  # makes the same bytes.
  find_program(TSN_GZIP gzip REQUIRED)
  set(_gz_dir ${CMAKE_BINARY_DIR}/packaging)
  set(_gz_files)
  # ${_gz_dir}/<name>.gz from the file source.
  function(tsn_gzip source name)
    add_custom_command(OUTPUT ${_gz_dir}/${name}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${_gz_dir}/${name}
      COMMAND ${TSN_GZIP} -9nf ${_gz_dir}/${name}
      DEPENDS ${source}
      COMMENT "Compressing ${name}"
      VERBATIM)
    set(_gz_files ${_gz_files} ${_gz_dir}/${name}.gz PARENT_SCOPE)
  endfunction()

  # Every package has its copyright and changelog in its own doc folder. The
  # version has no Debian revision (a native package): changelog.gz.
  tsn_gzip(${PROJECT_SOURCE_DIR}/packaging/debian/changelog changelog)
  set(_pkg_docs ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${_gz_dir}/changelog.gz)
  install(FILES ${_pkg_docs} DESTINATION ${TSN_INSTALL_DOCDIR} COMPONENT runtime)
  # tsn-base-dev's doc folder and the lintian overrides only in the packages,
  # not in an installed tree.
  install(FILES ${_pkg_docs} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TSN_PACKAGE_NAME}-dev
    COMPONENT development EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/tsn-base.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${TSN_PACKAGE_NAME}
    COMPONENT runtime EXCLUDE_FROM_ALL)

  # A station root to start from: parameters, node list, schedule and the key
  # folder with a README on how a key file is made, but no key file (a key
  # in a package would be a secret every installation shares).
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/packaging/examples/
    DESTINATION ${TSN_INSTALL_DOCDIR}/examples COMPONENT runtime
    PATTERN "*.key" EXCLUDE)
endif()

# The service and the manual pages belong to the station and its tools.
if(TSN_STATION AND NOT WIN32)
  # The unit names the program by its installed path, which is known only at
  # install time (cmake --install --prefix, or /usr in a package): the unit
  # is written from its template straight into the destination then.
  if(IS_ABSOLUTE "${TSN_SYSTEMD_UNITDIR}")
    set(_unitdir "${TSN_SYSTEMD_UNITDIR}")
  else()
    set(_unitdir "\${CMAKE_INSTALL_PREFIX}/${TSN_SYSTEMD_UNITDIR}")
  endif()
  install(CODE "
    set(TSN_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(_unit \"\$ENV{DESTDIR}${_unitdir}/tsn_base.service\")
    message(STATUS \"Installing: \${_unit}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/tsn_base.service.in\" \"\${_unit}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_unit}\")
  " COMPONENT runtime)
  foreach(_page tsn_base tsn_node_sim tsn_plot)
    tsn_gzip(${PROJECT_SOURCE_DIR}/packaging/${_page}.1 ${_page}.1)
    install(FILES ${_gz_dir}/${_page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  endforeach()
endif()

if(NOT WIN32)
  add_custom_target(tsn_compressed_docs ALL DEPENDS ${_gz_files})
endif()

set(CPACK_PACKAGE_NAME tsn_base)
set(CPACK_PACKAGE_VENDOR "tessarin")
set(CPACK_PACKAGE_CONTACT "${TSN_MAINTAINER}")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Base station of a wireless vibration-monitoring network")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  math(EXPR _bits "${CMAKE_SIZEOF_VOID_P} * 8")
  set(CPACK_PACKAGE_FILE_NAME tsn_base-${PROJECT_VERSION}-win${_bits})
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TSN_MAINTAINER}")
  # One package per component: tsn-base (runtime), tsn-base-dev (development).
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime development)
  set(CPACK_COMPONENTS_GROUPING IGNORE)

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${TSN_PACKAGE_NAME})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
  # The first line is the synopsis; lines stay under 80 columns.
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "base station of a wireless vibration-monitoring network
tsn_base answers the time requests and authenticated uploads of
battery-powered vibration sensor nodes and stores every measurement as CSV
or container files per node. With it come the node simulator tsn_node_sim,
the density viewer tsn_plot and the native libraries libsigfilt and
libdensgrid.")
  # libc6, libstdc++6, libssl3, libpng16-16 ... from the programs' own
  # dependencies; adduser for the postinst. (deb-systemd-invoke and
  # deb-systemd-helper in the maintainer scripts come with the essential
  # init-system-helpers.)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "adduser")
  # shlibs: a package linking libdensgrid.so.3 depends on this version or later.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # The maintainer scripts, and the trigger that runs ldconfig once after
  # libraries were unpacked (the scripts themselves do not call it).
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
    ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${TSN_PACKAGE_NAME}-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${TSN_PACKAGE_NAME} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "headers of the tessarin base station's native libraries
The C headers sigfilt.h (the measurement filter) and densgrid.h (the
density rasteriser) and the link libdensgrid.so, for programs that build
against the libraries of the tsn-base package.")
endif()

include(CPack)
