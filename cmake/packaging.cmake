# Where an installed station goes, and its packages.
#
#   cmake --install build --prefix P     P/bin         tsn_base, tsn_node_sim, tsn_plot
#                                        P/lib         libsigfilt.so, libdensgrid.so (with SONAME links)
#                                        P/include     sigfilt.h, densgrid.h
#                                        P/lib/systemd/system/tsn_base.service
#                                        P/share/man/man1/tsn_base.1
#                                        P/share/doc/tsn-base/README.md
#   cpack -G DEB   (in build/)           tsn-base_<version>_amd64.deb, the same tree under /usr,
#                                        dependencies from dpkg-shlibdeps, a system user "tsn"
#   cpack -G ZIP   (in a Windows build)  tsn_base-<version>-win64.zip: the programs, the DLLs
#                                        and the README side by side in the archive's root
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
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${TSN_INSTALL_DOCDIR} COMPONENT runtime)

# The service and the manual page belong to the station program.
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
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/tsn_base.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endif()

set(CPACK_PACKAGE_NAME tsn_base)
set(CPACK_PACKAGE_VENDOR "tessarin")
set(CPACK_PACKAGE_CONTACT "tessarin base station maintainers <tsn-base@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Base station of a wireless vibration-monitoring network")
set(CPACK_PACKAGE_DESCRIPTION
  "tsn_base answers the time requests and authenticated uploads of battery-powered vibration sensor nodes and stores every measurement as CSV or container files per node. With it come the node simulator tsn_node_sim, the density viewer tsn_plot and the native libraries libsigfilt and libdensgrid.")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  math(EXPR _bits "${CMAKE_SIZEOF_VOID_P} * 8")
  set(CPACK_PACKAGE_FILE_NAME tsn_base-${PROJECT_VERSION}-win${_bits})
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_NAME ${TSN_PACKAGE_NAME})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # libc6, libstdc++6, libssl3, libpng16-16 ... from the programs' own
  # dependencies; adduser for the postinst.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
