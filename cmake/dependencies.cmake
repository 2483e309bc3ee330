# What this machine offers for the parts beyond the library. NUVARI_HAVE_*
# says what is found, NUVARI_DEFAULT_* the default of the part's option: a
# part is on where what it needs is found, and off with one message where not.
# A part switched on explicitly without its dependency stops the configure.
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
  # The USB platform's emulated units: umockdev's library (through pkg-config)
  # and the wrapper that preloads it.
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(umockdev QUIET IMPORTED_TARGET umockdev-1.0)
  endif()
  find_program(UMOCKDEV_WRAPPER umockdev-wrapper)
  set(NUVARI_HAVE_UMOCKDEV FALSE)
  if(umockdev_FOUND AND UMOCKDEV_WRAPPER)
    set(NUVARI_HAVE_UMOCKDEV TRUE)
  endif()
  # The bindings' checks: a Python with pytest and setuptools (Debian's pytest
  # lives in /usr/bin/python3, which need not be the python3 first on PATH),
  # and Mono's compiler and runtime.
  set(NUVARI_PYTHON "" CACHE FILEPATH "Python with pytest and setuptools for the binding's tests")
  if(NOT NUVARI_PYTHON)
    find_program(path_python3 python3)
    foreach(candidate /usr/bin/python3 ${path_python3})
      execute_process(COMMAND ${candidate} -c "import pytest, setuptools"
        RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
      if(NOT missing)
        set(NUVARI_PYTHON ${candidate} CACHE FILEPATH "" FORCE)
        break()
      endif()
    endforeach()
  endif()
  set(NUVARI_HAVE_PYTHON_CHECKS FALSE)
  if(NUVARI_PYTHON)
    set(NUVARI_HAVE_PYTHON_CHECKS TRUE)
  endif()
  find_program(NUVARI_MCS mcs)
  find_program(NUVARI_MONO mono)
  set(NUVARI_HAVE_MONO FALSE)
  if(NUVARI_MCS AND NUVARI_MONO)
    set(NUVARI_HAVE_MONO TRUE)
  endif()
  # The tool's live view: Debian's cpp-httplib (through pkg-config) and the
  # chart library the page is compiled with (libjs-dygraphs).
  if(PkgConfig_FOUND)
    pkg_check_modules(CPP_HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
  endif()
  find_path(NUVARI_DYGRAPHS_DIR dygraph.min.js PATHS /usr/share/javascript/dygraphs
            DOC "the folder of libjs-dygraphs' dygraph.min.js" NO_DEFAULT_PATH)
  set(NUVARI_HAVE_SERVE FALSE)
  if(CPP_HTTPLIB_FOUND AND NUVARI_DYGRAPHS_DIR)
    set(NUVARI_HAVE_SERVE TRUE)
  endif()
endif()
foreach(part UMOCKDEV PYTHON_CHECKS MONO SERVE)
  if(NOT DEFINED NUVARI_HAVE_${part})
    set(NUVARI_HAVE_${part} FALSE)
  endif()
endforeach()
# Found is not enough for a project that adds this one as a subdirectory.
foreach(part GTEST CLI11 BENCHMARK UMOCKDEV PYTHON_CHECKS MONO SERVE HDF5)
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
# A part asked for explicitly (ON) whose dependency is missing stops the
# configure, naming what to install.
function(nuvari_part_report option what have needs)
  if(${option} AND NOT ${have})
    message(FATAL_ERROR "nuvari: ${what} asked for (${option}=ON) but ${needs} not found: "
      "run scripts/setup.sh, or configure with -D${option}=OFF")
  elseif(${option})
    return()
  elseif(${have})
    message(STATUS "nuvari: ${what} not built (${option}=OFF)")
  else()
    message(STATUS "nuvari: ${what} not built: ${needs} not found")
  endif()
endfunction()
