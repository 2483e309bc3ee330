# Installs the build in BUILD_DIR to WORK_DIR/prefix, checks the layout, then
# builds this directory's programs against it with CMake and with pkg-config
# and runs them on the simulated units.
foreach(var BUILD_DIR WORK_DIR SOURCE_DIR C_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(failed)
    message(FATAL_ERROR "failed (${failed}): ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The headers are the two public ones: nothing of the stand-in's.
file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*)
list(SORT headers)
if(NOT headers STREQUAL "nuvari.h;nuvari.hpp")
  message(FATAL_ERROR "installed headers: ${headers}")
endif()
file(GLOB libdir LIST_DIRECTORIES true ${prefix}/lib*)
foreach(file libnuvari.so libnuvari_standin.so cmake/nuvari/nuvariConfig.cmake
             cmake/nuvari/nuvariConfigVersion.cmake pkgconfig/nuvari.pc)
  if(NOT EXISTS ${libdir}/${file})
    message(FATAL_ERROR "not installed: ${libdir}/${file}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer_c)
message(STATUS "consumer_c: ${out}")
if(NOT out MATCHES "unit 0: [0-9]+ [0-9]+\n")
  message(FATAL_ERROR "consumer_c printed no reading of unit 0")
endif()
run(${WORK_DIR}/build/consumer_cpp)
message(STATUS "consumer_cpp: ${out}")

# A package 1.0.0 does not satisfy a program that asks for 2.0.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build2
  -DCMAKE_PREFIX_PATH=${prefix} -DNUVARI_WANTED_VERSION=2.0
  RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
if(NOT failed)
  message(FATAL_ERROR "find_package(nuvari 2.0) accepted version 1.0.0")
endif()

# pkg-config, from the installed .pc file alone.
set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
run(pkg-config --cflags --libs nuvari)
separate_arguments(flags UNIX_COMMAND "${out}")
run(${C_COMPILER} ${SOURCE_DIR}/consumer.c ${flags} -Wl,-rpath,${libdir} -o ${WORK_DIR}/consumer_pc)
run(${WORK_DIR}/consumer_pc)
message(STATUS "consumer_pc: ${out}")
