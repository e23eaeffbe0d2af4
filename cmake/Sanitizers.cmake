# Sanitizer and fuzzing builds (clang only), used by the sanitizer lanes and fuzz targets.
#
# LUMVEX_SANITIZE: sanitizers for every target of the tree, "address,undefined" or "thread".
# Every report ends the process with a failure, and every sanitized executable carries its
# options (see tests/sanitizers/SanitizerDefaults.cpp): the end-to-end tests start the shell with
# an environment of their own, so options in the environment would not reach it.
#
# LUMVEX_FUZZ: the libFuzzer targets in fuzz/. The code under test gets coverage
# instrumentation; combine with LUMVEX_SANITIZE=address,undefined.

set(LUMVEX_SANITIZE "" CACHE STRING "Sanitizers for every target: address,undefined or thread (clang)")
option(LUMVEX_FUZZ "Build the libFuzzer targets in fuzz/ (clang)" OFF)

if(LUMVEX_SANITIZE OR LUMVEX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "LUMVEX_SANITIZE and LUMVEX_FUZZ need clang (for instance -DCMAKE_CXX_COMPILER=clang++-19)")
  endif()
endif()

if(LUMVEX_SANITIZE)
  if(NOT LUMVEX_SANITIZE MATCHES "^(address,undefined|undefined,address|address|undefined|thread)$")
    message(FATAL_ERROR "LUMVEX_SANITIZE: address,undefined or thread, not \"${LUMVEX_SANITIZE}\"")
  endif()
  add_compile_options(-fsanitize=${LUMVEX_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer
                      -fno-optimize-sibling-calls)
  add_link_options(-fsanitize=${LUMVEX_SANITIZE})
  if(LUMVEX_SANITIZE MATCHES "undefined")
    add_compile_options(-fsanitize-ignorelist=${CMAKE_SOURCE_DIR}/tests/sanitizers/ubsan-ignorelist.txt)
  endif()
  # Reports of every sanitized process go to files here (the lanes print and count them).
  set(LUMVEX_SANITIZER_REPORT_DIR ${CMAKE_BINARY_DIR}/sanitizer-reports)
  file(MAKE_DIRECTORY ${LUMVEX_SANITIZER_REPORT_DIR})
endif()

if(LUMVEX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Puts the sanitizer options (and, for TSan, the GLib hand-over annotations) into every executable
# of the tree but the fuzz targets (libFuzzer reports on its own) and those built without
# sanitizers (property LUMVEX_UNSANITIZED). Called once all targets exist.
function(lumvex_sanitizer_finish)
  if(NOT LUMVEX_SANITIZE)
    return()
  endif()
  set(directories ${CMAKE_SOURCE_DIR})
  while(directories)
    list(POP_FRONT directories directory)
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    list(APPEND directories ${subdirectories})
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(unsanitized ${target} LUMVEX_UNSANITIZED)
      if(type STREQUAL "EXECUTABLE" AND NOT target MATCHES "^fuzz_" AND NOT unsanitized)
        target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/sanitizers/SanitizerDefaults.cpp)
        if(LUMVEX_SANITIZE STREQUAL "thread")
          target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/sanitizers/TsanGlibHandoff.cpp)
        endif()
        set_property(SOURCE ${CMAKE_SOURCE_DIR}/tests/sanitizers/SanitizerDefaults.cpp
          TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_DEFINITIONS
          LUMVEX_SANITIZER_REPORT_DIR="${LUMVEX_SANITIZER_REPORT_DIR}"
          LUMVEX_SANITIZER_SUPPRESSIONS_DIR="${CMAKE_SOURCE_DIR}/tests/sanitizers")
        if(target STREQUAL "lumvex")
          target_compile_definitions(${target} PRIVATE LUMVEX_SHELL)
        endif()
      endif()
    endforeach()
  endwhile()
endfunction()
