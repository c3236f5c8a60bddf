# TARNWALL_SANITIZE=address builds with AddressSanitizer and UndefinedBehaviorSanitizer;
# TARNWALL_SANITIZE=thread with ThreadSanitizer. Applied to every target of the tree.
# TARNWALL_FUZZ=ON (clang) also instruments every target for libFuzzer's coverage feedback.
if(TARNWALL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(TARNWALL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TARNWALL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TARNWALL_SANITIZE must be empty, address or thread")
endif()

option(TARNWALL_FUZZ "Build the libFuzzer targets (clang)" OFF)
if(TARNWALL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
