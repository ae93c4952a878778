# Released outputs of the Windows tree.
#
# add_version_resource(TARGET FILE_NAME name FILE_TYPE VFT_DLL|VFT_APP DESCRIPTION text)
#   Windows tree: links a version resource (product name, file and product version from the
#   VERSION file, description) into TARGET, compiled with windres.
#
# RELEASE_PACKAGING (option, Windows tree): the tree that ./project.sh release builds. Same code
# as the test tree (same build type and flags), plus debug information for the separate debug
# file, and nothing that changes from one build to the next: build folders are mapped to fixed
# names in the code and in the debug information, and the linker writes no time stamp.

option(RELEASE_PACKAGING "Windows tree: build the released outputs reproducibly, with debug information" OFF)
if(WIN32 AND RELEASE_PACKAGING)
  # For GCC the last matching map wins: the wider source folder first, the folders inside later.
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-g;-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.;-ffile-prefix-map=${CMAKE_BINARY_DIR}=build;-ffile-prefix-map=${IMGUI_DIR}=imgui>")
  add_link_options(-Wl,--no-insert-timestamp)
endif()

set(VERSION_RC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/version.rc.in)

function(add_version_resource TARGET)
  cmake_parse_arguments(ARG "" "FILE_NAME;FILE_TYPE;DESCRIPTION" "" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  # windres is run by hand: the directory's compile options are for the C and C++ compilers only.
  foreach(part MAJOR MINOR PATCH TWEAK)
    set(RC_VERSION_${part} "${PROJECT_VERSION_${part}}")
    if(RC_VERSION_${part} STREQUAL "")
      set(RC_VERSION_${part} 0)
    endif()
  endforeach()
  set(RC_FILE_NAME ${ARG_FILE_NAME})
  set(RC_FILE_TYPE ${ARG_FILE_TYPE})
  set(RC_DESCRIPTION ${ARG_DESCRIPTION})
  set(rc ${CMAKE_BINARY_DIR}/version_resources/${TARGET}.rc)
  set(obj ${CMAKE_BINARY_DIR}/version_resources/${TARGET}_rc.o)
  configure_file(${VERSION_RC_TEMPLATE} ${rc} @ONLY)
  add_custom_command(OUTPUT ${obj}
    COMMAND ${CMAKE_RC_COMPILER} --preprocessor=${CMAKE_C_COMPILER} --preprocessor-arg=-E
            --preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED
            --input-format=rc --output-format=coff -i ${rc} -o ${obj}
    DEPENDS ${rc} VERBATIM)
  # The target may live in another folder: a target of this folder makes the object first.
  add_custom_target(${TARGET}_version_resource DEPENDS ${obj})
  add_dependencies(${TARGET} ${TARGET}_version_resource)
  target_sources(${TARGET} PRIVATE ${obj})
endfunction()
