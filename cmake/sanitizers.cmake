# TSN_FUZZ with clang: the fuzz targets become libFuzzer programs (fuzz/).
# Every object of the tree then carries libFuzzer's coverage instrumentation,
# so that the fuzzer sees which paths of the station code an input takes,
# and AddressSanitizer + UndefinedBehaviorSanitizer unless TSN_SANITIZE names
# other sanitizers. Other compilers build only the replay programs.
option(TSN_FUZZ "With clang: build the fuzz targets as libFuzzer programs" OFF)
if(TSN_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  if(NOT TSN_SANITIZE)
    set(TSN_SANITIZE address,undefined)
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
elseif(TSN_FUZZ)
  message(STATUS "TSN_FUZZ: ${CMAKE_CXX_COMPILER_ID} has no libFuzzer; only the replay programs are built")
endif()

# TSN_SANITIZE applies to everything built in this tree (the 32-bit library
# builds excepted: they run outside the sanitizer runtime).
if(TSN_SANITIZE)
  add_compile_options(-fsanitize=${TSN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TSN_SANITIZE})
endif()
