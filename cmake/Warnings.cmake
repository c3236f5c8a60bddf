# Warnings are errors everywhere in the tree.
function(tarnwall_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wnull-dereference
    -Wimplicit-fallthrough -Werror)
  # GCC 12 reports a false -Wrestrict inside libstdc++'s std::string at -O3 (GCC bug 105329).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  # With link-time optimisation the code is generated, and warned about, when it is linked.
  if(CMAKE_INTERPROCEDURAL_OPTIMIZATION)
    target_link_options(${target} PRIVATE -Werror)
    # GCC 12 also reports a false -Wstringop-overflow inside libstdc++'s std::string once it is
    # inlined across files (the same family of false reports as above).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_link_options(${target} PRIVATE -Wno-stringop-overflow)
    endif()
  endif()
endfunction()

# Driver code is kernel-style: no exceptions and no run-time type information.
function(tarnwall_kernel_style target)
  tarnwall_warnings(${target})
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

# Code generation for the libraries a request passes through in many small calls.
function(tarnwall_request_path_codegen target)
  # Position independent (the NBD plugin links the libraries), yet nothing interposes their
  # functions: without this the compiler inlines none of them into another, even within a file.
  target_compile_options(${target} PRIVATE -fno-semantic-interposition)
  # GCC clears a known size of more than 64 bytes (an SRB, a request's view) with rep stos, whose
  # start-up costs more than the vector stores it replaces at these sizes.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    target_compile_options(${target} PRIVATE -mmemset-strategy=vector_loop:256:noalign,libcall:-1:noalign)
  endif()
endfunction()

# tarnwall_library(name STYLE <warnings|kernel_style> SOURCES ... LINK ...): a static library
# whose includes are rooted at the project's top. While a layer has no sources yet it is an
# interface library, so that the tree configures at every step.
function(tarnwall_library name)
  cmake_parse_arguments(ARG "" "STYLE" "SOURCES;LINK" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_LINK})
    cmake_language(CALL tarnwall_${ARG_STYLE} ${name})
    tarnwall_request_path_codegen(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LINK})
  endif()
endfunction()
