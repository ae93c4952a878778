# Build helpers shared by every folder.
#
# portable_library(NAME SOURCES ... [LINK portable libs...] [SYSTEM_LINK other libs...])
#   Code that needs no Windows. Natively it is built once per variant (plain, _asan, _tsan,
#   _fuzz) so that every test binary links code instrumented like itself; in the Windows
#   tree it is one static library.
# native_test(NAME SOURCES ... [LINK ...] [SYSTEM_LINK ...] [VARIANTS plain asan tsan] [LABELS ...])
#   A GoogleTest program per variant, each one CTest test labelled native (+ the variant).
# fuzz_target(NAME SOURCES ... [LINK ...] [CORPUS dir] [SECONDS n] [TIMEOUT s] [FLAGS ...])
#   A libFuzzer program, run for a bounded time as a CTest test labelled fuzz. TIMEOUT is the
#   time budget of one input (libFuzzer -timeout, 10 s by default); FLAGS are more libFuzzer
#   flags for the pass.
# plugin_part(TARGET)
#   Windows tree: link TARGET whole into the plug-in.
# add_subfolders()
#   Adds every subfolder of the current folder that has a CMakeLists.txt.

# The sanitizer and fuzz variants carry line tables only, which is all their reports need
# (file:line of every frame, inlined ones too); full debug information is the plain variant's.
# It makes their files compile about 15 % faster.
set(VARIANT_FLAGS_plain "")
set(VARIANT_FLAGS_asan -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -gline-tables-only)
set(VARIANT_FLAGS_tsan -fsanitize=thread -gline-tables-only)
set(VARIANT_FLAGS_fuzz -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -gline-tables-only)
set(VARIANT_LINK_asan -fsanitize=address,undefined)
set(VARIANT_LINK_tsan -fsanitize=thread)
set(VARIANT_LINK_fuzz -fsanitize=fuzzer,address,undefined)

function(_variant_suffix variant out)
  if(variant STREQUAL "plain")
    set(${out} "" PARENT_SCOPE)
  else()
    set(${out} "_${variant}" PARENT_SCOPE)
  endif()
endfunction()

function(_suffixed out suffix)
  set(result "")
  foreach(item IN LISTS ARGN)
    list(APPEND result "${item}${suffix}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

set(NATIVE_LIBRARY_VARIANTS plain asan tsan)
if(ENABLE_FUZZING)
  list(APPEND NATIVE_LIBRARY_VARIANTS fuzz)
endif()

function(portable_library NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;SYSTEM_LINK;INCLUDE" ${ARGN})
  if(NOT ARG_INCLUDE)
    set(ARG_INCLUDE ${PROJECT_SOURCE_DIR}/src)
  endif()
  if(WIN32)
    add_library(${NAME} STATIC ${ARG_SOURCES})
    target_include_directories(${NAME} PUBLIC ${ARG_INCLUDE})
    target_link_libraries(${NAME} PUBLIC ${ARG_LINK} ${ARG_SYSTEM_LINK})
    return()
  endif()
  foreach(variant IN LISTS NATIVE_LIBRARY_VARIANTS)
    _variant_suffix(${variant} suffix)
    _suffixed(deps "${suffix}" ${ARG_LINK})
    add_library(${NAME}${suffix} STATIC ${ARG_SOURCES})
    target_include_directories(${NAME}${suffix} PUBLIC ${ARG_INCLUDE})
    target_compile_options(${NAME}${suffix} PRIVATE ${VARIANT_FLAGS_${variant}})
    target_link_libraries(${NAME}${suffix} PUBLIC ${deps} ${ARG_SYSTEM_LINK})
    if(NOT variant STREQUAL "plain")
      set_target_properties(${NAME}${suffix} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endforeach()
endfunction()

# GoogleTest's and GoogleMock's headers, compiled once per variant into a precompiled header
# that every test program of that variant reuses: parsing them took about 2 s of each test
# file's compile. The programs that reuse it must be compiled as the one that makes it, so it
# gets the variant's flags and the same GoogleTest targets.
function(_gtest_pch variant out)
  set(name gtest_pch_${variant})
  if(NOT TARGET ${name})
    add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/gtest_pch.cpp)
    target_compile_options(${name} PRIVATE ${VARIANT_FLAGS_${variant}})
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock Threads::Threads)
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(native_test NAME)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LINK;SYSTEM_LINK;VARIANTS;LABELS;ARGS" ${ARGN})
  if(WIN32)
    return()
  endif()
  if(NOT ARG_VARIANTS)
    set(ARG_VARIANTS plain asan)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  foreach(variant IN LISTS ARG_VARIANTS)
    _variant_suffix(${variant} suffix)
    _suffixed(deps "${suffix}" ${ARG_LINK})
    add_executable(${NAME}${suffix} ${ARG_SOURCES})
    target_compile_options(${NAME}${suffix} PRIVATE ${VARIANT_FLAGS_${variant}})
    target_link_options(${NAME}${suffix} PRIVATE ${VARIANT_LINK_${variant}})
    target_link_libraries(${NAME}${suffix} PRIVATE ${deps} ${ARG_SYSTEM_LINK} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_include_directories(${NAME}${suffix} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests/native)
    _gtest_pch(${variant} pch)
    target_precompile_headers(${NAME}${suffix} REUSE_FROM ${pch})
    add_test(NAME ${NAME}${suffix} COMMAND ${NAME}${suffix} ${ARG_ARGS})
    set_tests_properties(${NAME}${suffix} PROPERTIES LABELS "native;${variant};${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1;TSAN_OPTIONS=halt_on_error=1")
  endforeach()
endfunction()

function(fuzz_target NAME)
  cmake_parse_arguments(ARG "" "CORPUS;SECONDS;TIMEOUT" "SOURCES;LINK;FLAGS" ${ARGN})
  if(WIN32 OR NOT ENABLE_FUZZING)
    return()
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 60)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 10)
  endif()
  _suffixed(deps "_fuzz" ${ARG_LINK})
  add_executable(${NAME} ${ARG_SOURCES})
  target_compile_options(${NAME} PRIVATE ${VARIANT_FLAGS_fuzz})
  target_link_options(${NAME} PRIVATE ${VARIANT_LINK_fuzz})
  target_link_libraries(${NAME} PRIVATE ${deps})
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  # The bounded pass works on a copy of the seed corpus so the repository stays clean.
  add_test(NAME ${NAME} COMMAND ${PROJECT_SOURCE_DIR}/scripts/fuzz_pass.sh $<TARGET_FILE:${NAME}> ${ARG_CORPUS} ${ARG_SECONDS}
    ${ARG_TIMEOUT} ${ARG_FLAGS})
  # A pass runs for a set time at a low priority (scripts/fuzz_pass.sh), so it takes what the
  # other tests leave of the processors. Its cost starts the passes early, beside the
  # time-sensitive tests, which mostly wait; where Wine runs emulated the Windows side is made
  # ready only after them (PROCESSOR_BOUND_TESTS, tests/wine/CMakeLists.txt).
  set_tests_properties(${NAME} PROPERTIES LABELS "fuzz" TIMEOUT 900 COST 500)
  set_property(GLOBAL APPEND PROPERTY PROCESSOR_BOUND_TESTS ${NAME})
endfunction()

function(plugin_part TARGET)
  if(WIN32)
    set_property(GLOBAL APPEND PROPERTY PLUGIN_PARTS ${TARGET})
  endif()
endfunction()

function(add_subfolders)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
