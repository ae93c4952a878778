# How much longer Windows-side tests take here: 1 where this machine runs 32-bit code, more where
# they run inside the emulated guest. project.sh passes it at every configure; otherwise it is
# asked once, at the first configure, of the script that decides.
if(NOT WIN32 AND NOT DEFINED WINE_TIME_FACTOR)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env BUILD=${CMAKE_BINARY_DIR}
    ${PROJECT_SOURCE_DIR}/scripts/windows_run.sh --time-factor
    OUTPUT_VARIABLE wine_time_factor_probed OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT wine_time_factor_probed MATCHES "^[0-9]+$")
    set(wine_time_factor_probed 5)
  endif()
  set(WINE_TIME_FACTOR ${wine_time_factor_probed} CACHE STRING "Time-limit factor of the Wine tests")
endif()

# Native tests whose time bounds assume a machine that is not saturated (tests/native/upnp): every
# Wine test waits for them. Named here, before any folder declares a test: a Wine test declared
# in a folder read before theirs would otherwise wait for none.
set(TIME_SENSITIVE_TESTS upnp_client_test upnp_client_test_asan upnp_discovery_test upnp_discovery_whole_attempt_test
  upnp_port_map_test upnp_port_map_test_asan upnp_port_map_test_tsan)

# wine_test(NAME COMMAND program [args...] [LABELS ...] [TIMEOUT s] [HOST_SIDE] [RUN_SERIAL])
# Declared in the native tree: runs a program of the Windows tree (its bin folder) under Wine
# through scripts/wine_run.sh, or a test script (.sh) with WINDOWS_BIN in its environment; both
# through scripts/windows_run.sh, which runs them here or in the emulated 32-bit guest. TIMEOUT is
# the native limit; it is scaled by WINE_TIME_FACTOR.
# HOST_SIDE: the script runs on this machine and enters the Windows side itself (windows_run.sh).
# RUN_SERIAL: where the Windows side is emulated, nothing else runs beside the test (the guest
# takes both cores, and a job beside it stretches the host's frames to seconds). Natively such
# tests share the machine as any other.
function(wine_test NAME)
  cmake_parse_arguments(ARG "HOST_SIDE;RUN_SERIAL" "TIMEOUT" "COMMAND;LABELS" ${ARGN})
  if(WIN32)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  math(EXPR timeout "${ARG_TIMEOUT} * ${WINE_TIME_FACTOR}")
  list(POP_FRONT ARG_COMMAND program)
  set(run ${PROJECT_SOURCE_DIR}/scripts/windows_run.sh)
  if(ARG_HOST_SIDE)
    set(cmd ${program} ${ARG_COMMAND})
  elseif(program MATCHES "\\.sh$")
    set(cmd ${run} ${program} ${ARG_COMMAND})
  else()
    set(cmd ${run} ${PROJECT_SOURCE_DIR}/scripts/wine_run.sh ${WINDOWS_BUILD_DIR}/bin/${program} ${ARG_COMMAND})
  endif()
  add_test(NAME ${NAME} COMMAND ${cmd})
  # Tests with tight time bounds run first; a Wine test (a job of the emulated guest, which takes
  # both cores, where 32-bit code cannot run here) would otherwise saturate the machine under them.
  # The Windows side is made ready once, before the first Wine test (tests/wine/CMakeLists.txt).
  set_tests_properties(${NAME} PROPERTIES DEPENDS "${TIME_SENSITIVE_TESTS}" FIXTURES_REQUIRED windows_side)
  set_tests_properties(${NAME} PROPERTIES LABELS "wine;${ARG_LABELS}" TIMEOUT ${timeout}
    ENVIRONMENT "WINDOWS_BIN=${WINDOWS_BUILD_DIR}/bin;PROJECT_ROOT=${PROJECT_SOURCE_DIR};NATIVE_BIN=${CMAKE_BINARY_DIR}")
  if(ARG_RUN_SERIAL AND WINE_TIME_FACTOR GREATER 1)
    set_tests_properties(${NAME} PROPERTIES RUN_SERIAL TRUE)
  endif()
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

# table_rows(FILE OUT): the names of the rows of a table of cases (lines `row NAME ...` of FILE,
# a file that tests/wine/lib/table.sh reads), in order; CMake re-runs when FILE changes.
function(table_rows FILE OUT)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${FILE})
  # Read whole: a row's line may end in a backslash, which a CMake list would take as an escape.
  file(READ ${FILE} text)
  string(REGEX MATCHALL "(^|\n)row +[A-Za-z0-9_]+" heads "${text}")
  set(names "")
  foreach(head IN LISTS heads)
    string(REGEX REPLACE "^\n?row +" "" name "${head}")
    list(APPEND names ${name})
  endforeach()
  set(${OUT} ${names} PARENT_SCOPE)
endfunction()

# wine_table_test(NAME TABLE ROW_TIMEOUT COMMAND ... [LABELS ...] [RUN_SERIAL]): one Wine test
# that runs every row of TABLE in one Wine session (its output names each row's verdict); its
# time limit is ROW_TIMEOUT per row.
function(wine_table_test NAME TABLE ROW_TIMEOUT)
  cmake_parse_arguments(ARG "RUN_SERIAL" "" "COMMAND;LABELS" ${ARGN})
  table_rows(${TABLE} rows)
  list(LENGTH rows count)
  if(count EQUAL 0)
    message(FATAL_ERROR "the table ${TABLE} has no rows")
  endif()
  math(EXPR timeout "${ROW_TIMEOUT} * ${count}")
  set(serial "")
  if(ARG_RUN_SERIAL)
    set(serial RUN_SERIAL)
  endif()
  wine_test(${NAME} COMMAND ${ARG_COMMAND} LABELS ${ARG_LABELS} TIMEOUT ${timeout} ${serial})
endfunction()
