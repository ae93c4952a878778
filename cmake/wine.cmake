# wine_test(NAME COMMAND program [args...] [LABELS ...] [TIMEOUT s])
# Declared in the native tree: runs a program of the Windows tree (its bin folder) under
# Wine through scripts/wine_run.sh, which exits 77 (skipped) where 32-bit code cannot run.
# Programs that are scripts (.sh) run directly, with WINDOWS_BIN in their environment.
function(wine_test NAME)
  cmake_parse_arguments(ARG "" "TIMEOUT" "COMMAND;LABELS" ${ARGN})
  if(WIN32)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  list(POP_FRONT ARG_COMMAND program)
  if(program MATCHES "\\.sh$")
    set(cmd ${program} ${ARG_COMMAND})
  else()
    set(cmd ${PROJECT_SOURCE_DIR}/scripts/wine_run.sh ${WINDOWS_BUILD_DIR}/bin/${program} ${ARG_COMMAND})
  endif()
  add_test(NAME ${NAME} COMMAND ${cmd})
  set_tests_properties(${NAME} PROPERTIES LABELS "wine;${ARG_LABELS}" SKIP_RETURN_CODE 77
    TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "WINDOWS_BIN=${WINDOWS_BUILD_DIR}/bin;PROJECT_ROOT=${PROJECT_SOURCE_DIR}")
endfunction()

# windows_static_test(NAME COMMAND ...): a native check of Windows outputs (objdump and the
# like) that needs no 32-bit execution; always runs.
function(windows_static_test NAME)
  cmake_parse_arguments(ARG "" "" "COMMAND" ${ARGN})
  if(WIN32)
    return()
  endif()
  add_test(NAME ${NAME} COMMAND ${ARG_COMMAND})
  set_tests_properties(${NAME} PROPERTIES LABELS "windows"
    ENVIRONMENT "WINDOWS_BIN=${WINDOWS_BUILD_DIR}/bin;PROJECT_ROOT=${PROJECT_SOURCE_DIR}")
endfunction()
