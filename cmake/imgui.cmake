# Dear ImGui from the source package that ./project.sh setup fetches (never committed).
# Natively: the core (headless frames in tests) and the OpenGL 2 back end (the window preview
# draws through Mesa). Windows: core + Win32 + DX9 back ends.
if(NOT IMGUI_DIR OR NOT EXISTS ${IMGUI_DIR}/imgui.h)
  message(FATAL_ERROR "IMGUI_DIR must point at the Dear ImGui source (run ./project.sh setup)")
endif()
# What the plug-in never uses is left out of the library, alike in both trees so the tests run
# the configuration that ships: the demo and debug windows, obsolete names, and the file
# functions (the settings file and the log are off: IniFilename and LogFilename are null).
set(IMGUI_CONFIG_DEFINITIONS
  IMGUI_DISABLE_DEMO_WINDOWS IMGUI_DISABLE_DEBUG_TOOLS IMGUI_DISABLE_OBSOLETE_FUNCTIONS IMGUI_DISABLE_FILE_FUNCTIONS)
set(IMGUI_CORE_SOURCES
  ${IMGUI_DIR}/imgui.cpp ${IMGUI_DIR}/imgui_draw.cpp
  ${IMGUI_DIR}/imgui_tables.cpp ${IMGUI_DIR}/imgui_widgets.cpp)
if(WIN32)
  add_library(imgui_win32 STATIC ${IMGUI_CORE_SOURCES}
    ${IMGUI_DIR}/backends/imgui_impl_win32.cpp ${IMGUI_DIR}/backends/imgui_impl_dx9.cpp)
  target_include_directories(imgui_win32 SYSTEM PUBLIC ${IMGUI_DIR} ${IMGUI_DIR}/backends)
  # Sections of their own let the plug-in's link drop what the window never calls (tables,
  # pickers, plots, glyph ranges). The library neither throws nor calls back into code that
  # could throw through it, so it needs no unwind tables, and without them no frame record
  # holds on to every function of an object.
  target_compile_options(imgui_win32 PRIVATE -w -ffunction-sections -fdata-sections
    -fno-exceptions -fno-asynchronous-unwind-tables -fno-unwind-tables)
  target_compile_definitions(imgui_win32 PUBLIC ${IMGUI_CONFIG_DEFINITIONS})
else()
  portable_library(imgui_core SOURCES ${IMGUI_CORE_SOURCES} INCLUDE ${IMGUI_DIR})
  foreach(variant IN LISTS NATIVE_LIBRARY_VARIANTS)
    _variant_suffix(${variant} suffix)
    target_compile_options(imgui_core${suffix} PRIVATE -w)
    target_compile_definitions(imgui_core${suffix} PUBLIC ${IMGUI_CONFIG_DEFINITIONS})
  endforeach()
  portable_library(imgui_opengl2 SOURCES ${IMGUI_DIR}/backends/imgui_impl_opengl2.cpp
    LINK imgui_core INCLUDE ${IMGUI_DIR}/backends)
  foreach(variant IN LISTS NATIVE_LIBRARY_VARIANTS)
    _variant_suffix(${variant} suffix)
    target_compile_options(imgui_opengl2${suffix} PRIVATE -w)
  endforeach()
endif()
