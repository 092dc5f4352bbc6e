# TSN_SANITIZE applies to everything built in this tree (the 32-bit library
# builds excepted: they run outside the sanitizer runtime).
if(TSN_SANITIZE)
  add_compile_options(-fsanitize=${TSN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TSN_SANITIZE})
endif()
