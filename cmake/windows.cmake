# The Windows face of the build (MinGW-w64 cross build, see mingw-w64.cmake):
# one output folder for every DLL and program, so that the loader finds
# NUVARI.dll and the simulated platform's DLLs beside the test programs; GoogleTest built
# from source with the same toolchain; CLI11 (header-only) made findable.

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
include(${CMAKE_CURRENT_LIST_DIR}/windows_dll.cmake)

if(NUVARI_BUILD_TESTS)
  # Debian ships GoogleTest as source for builds like this one. A config file
  # of our own lets find_package(GTest) in tests/ take the targets built here.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${NUVARI_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  file(WRITE ${PROJECT_BINARY_DIR}/gtest-config/GTestConfig.cmake
       "# GoogleTest is part of this build (cmake/windows.cmake).\nset(GTest_FOUND TRUE)\n")
  set(GTest_DIR ${PROJECT_BINARY_DIR}/gtest-config CACHE PATH "" FORCE)
  # Every program on GoogleTest's main ends only once none of its threads is
  # still starting, which 32-bit Wine cannot take (see the source's comment).
  target_sources(gtest_main INTERFACE ${PROJECT_SOURCE_DIR}/tests/windows/thread_start_guard.cpp)

  # Make the Wine prefix while building, not inside the first test: making it
  # takes ~10 s, longer than a test discovery may.
  set(NUVARI_WINE_PREFIX ${PROJECT_BINARY_DIR}/wine-prefix)
  add_custom_command(OUTPUT ${NUVARI_WINE_PREFIX}/.prefix-ready
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR}
    COMMENT "Making the Wine prefix for the Windows tests")
  add_custom_target(wine_prefix ALL DEPENDS ${NUVARI_WINE_PREFIX}/.prefix-ready)
endif()

# CLI11's own config file would put the host's include directory on the cross
# compiler's path; an imported target over just its headers is defined first,
# which that config file then takes as already loaded.
if(NUVARI_BUILD_TOOL)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/cli11/include)
  file(CREATE_LINK ${NUVARI_CLI11_INCLUDE_DIR}/CLI ${PROJECT_BINARY_DIR}/cli11/include/CLI SYMBOLIC)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${PROJECT_BINARY_DIR}/cli11/include)
  set(NUVARI_CLI11_CONFIG_DIR /usr/share/cmake/CLI11 CACHE PATH "CLI11's CMake config files")
  if(EXISTS ${NUVARI_CLI11_CONFIG_DIR}/CLI11Config.cmake)
    set(CLI11_DIR ${NUVARI_CLI11_CONFIG_DIR} CACHE PATH "")
  endif()
endif()
