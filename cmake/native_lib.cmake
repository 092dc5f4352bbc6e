# The one shape of the native C libraries (sigfilt, densgrid): a shared
# library of one C source that links nothing but the C runtime and exports
# exactly its listed entry points.
#
#   tsn_native_library(<name>)
#
# called in the library's folder, which holds <name>.c, <name>.h (the
# public header, on the include path of everything that links the target),
# <name>.map and, for Windows, <name>.def and <name>_dll.c.
#   Linux:   lib<name>.so.<version> with the SONAME lib<name>.so.<major>
#            and the link lib<name>.so, the name the station opens at run
#            time (a plain name, so the loader searches the program's
#            RUNPATH); hidden visibility plus the version script <name>.map
#            export only the entry points; no undefined symbols. (The 32-bit
#            Linux builds are cmake/lib32.cmake's and are not installed.)
#   Windows: <name>64.dll (x64) or <name>32.dll (32-bit x86), no "lib"
#            prefix; exactly the names in <name>.def are exported,
#            undecorated. The C runtime's DLL start-up code is left out
#            (-nostartfiles): <name>_dll.c holds the entry point, which does
#            nothing. libgcc is linked statically and 32-bit code computes
#            with SSE2 (the toolchain files, cmake/toolchains).
# Installed: the library to TSN_INSTALL_LIBDIR (cmake/packaging.cmake), the
# header (and the namelink, unless the station opens the library by it) in
# the development component (Linux; on Windows only the DLL ships, and its import
# library is left out).
function(tsn_native_library name)
  add_library(${name} SHARED ${name}.c)
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE tsn_warnings)
  if(WIN32)
    math(EXPR _bits "${CMAKE_SIZEOF_VOID_P} * 8")
    target_sources(${name} PRIVATE ${name}.def ${name}_dll.c)
    target_link_options(${name} PRIVATE -nostartfiles)
    set_target_properties(${name} PROPERTIES
      PREFIX ""
      OUTPUT_NAME ${name}${_bits})
    install(TARGETS ${name}
      RUNTIME DESTINATION ${TSN_INSTALL_LIBDIR} COMPONENT runtime
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development EXCLUDE_FROM_ALL)
  else()
    set(_map ${CMAKE_CURRENT_SOURCE_DIR}/${name}.map)
    set_target_properties(${name} PROPERTIES
      OUTPUT_NAME ${name}
      VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR}
      PUBLIC_HEADER ${CMAKE_CURRENT_SOURCE_DIR}/${name}.h
      C_VISIBILITY_PRESET hidden
      LINK_DEPENDS ${_map})
    target_link_options(${name} PRIVATE
      LINKER:--version-script=${_map}
      LINKER:--no-undefined)
    # The namelink lib<name>.so is for linking, so it goes with the header
    # (tsn-base-dev), except for a library the station opens by that name at
    # run time (TSN_RUNTIME_NAMELINKS, cmake/packaging.cmake).
    if(name IN_LIST TSN_RUNTIME_NAMELINKS)
      set(_namelink_component runtime)
    else()
      set(_namelink_component development)
    endif()
    install(TARGETS ${name}
      LIBRARY DESTINATION ${TSN_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT ${_namelink_component}
      PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
  endif()
endfunction()
