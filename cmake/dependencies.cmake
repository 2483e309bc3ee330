# What this machine offers for the parts beyond the library. NUVARI_HAVE_*
# says what is found, NUVARI_DEFAULT_* the default of the part's option; a part switched on without its
# dependency fails at its find_package, which names what is missing.
# CMAKE_DISABLE_FIND_PACKAGE_<name>=ON makes a dependency count as absent.

# A project that adds this one as a subdirectory gets the library alone by default.
if(CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  set(nuvari_top_level TRUE)
else()
  set(nuvari_top_level FALSE)
endif()

if(WIN32)
  # The cross build builds GoogleTest from Debian's sources and takes CLI11's
  # headers alone (cmake/windows.cmake).
  set(NUVARI_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
      "GoogleTest's sources, built with the cross toolchain for the Windows suite")
  set(NUVARI_CLI11_INCLUDE_DIR /usr/include CACHE PATH
      "Where CLI/CLI.hpp is, for the Windows build of the tool")
  set(NUVARI_HAVE_GTEST FALSE)
  if(EXISTS ${NUVARI_GTEST_SOURCE_DIR}/CMakeLists.txt AND NOT CMAKE_DISABLE_FIND_PACKAGE_GTest)
    set(NUVARI_HAVE_GTEST TRUE)
  endif()
  set(NUVARI_HAVE_CLI11 FALSE)
  if(EXISTS ${NUVARI_CLI11_INCLUDE_DIR}/CLI/CLI.hpp AND NOT CMAKE_DISABLE_FIND_PACKAGE_CLI11)
    set(NUVARI_HAVE_CLI11 TRUE)
  endif()
  set(NUVARI_HAVE_BENCHMARK FALSE)
  set(NUVARI_HAVE_HDF5 FALSE)
else()
  find_package(GTest QUIET)
  find_package(CLI11 CONFIG QUIET)
  find_package(benchmark QUIET)
  set(NUVARI_HAVE_GTEST ${GTest_FOUND})
  set(NUVARI_HAVE_CLI11 ${CLI11_FOUND})
  set(NUVARI_HAVE_BENCHMARK ${benchmark_FOUND})
  # The tool's HDF5 recordings: HDF5's C library (Debian: libhdf5-dev).
  find_package(HDF5 QUIET COMPONENTS C)
  set(NUVARI_HAVE_HDF5 ${HDF5_FOUND})
endif()
# Found is not enough for a project that adds this one as a subdirectory.
foreach(part GTEST CLI11 BENCHMARK HDF5)
  if(NUVARI_HAVE_${part})
    set(NUVARI_HAVE_${part} ON)
  else()
    set(NUVARI_HAVE_${part} OFF)
  endif()
  set(NUVARI_DEFAULT_${part} OFF)
  if(NUVARI_HAVE_${part} AND nuvari_top_level)
    set(NUVARI_DEFAULT_${part} ON)
  endif()
endforeach()

# One configure message for a part that is off, saying what would turn it on.
function(nuvari_part_report option what have needs)
  if(${option})
    return()
  elseif(${have})
    message(STATUS "nuvari: ${what} not built (${option}=OFF)")
  else()
    message(STATUS "nuvari: ${what} not built: ${needs} not found")
  endif()
endfunction()
