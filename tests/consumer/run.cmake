# Installs the build in BUILD_DIR to WORK_DIR/prefix, checks the layout, then
# builds this directory's programs against it with CMake and with the
# compiler alone (pkg-config on Linux, the import libraries on Windows) and
# runs them on the simulated units.
#
# Windows build: TOOLCHAIN is the cross toolchain file, ARCH the face (x64 or
# x86, the folders under bin/ and lib/), OTHER_TOOLCHAIN the other face's,
# EMULATOR runs a program (Wine), SIMULATED_DLLS are the simulated
# platform's DLLs to put beside each program. They are not part of the
# package: a user's program finds the system's SetupAPI and WinUSB.
foreach(var BUILD_DIR WORK_DIR SOURCE_DIR C_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()
if(DEFINED TOOLCHAIN)
  foreach(var ARCH OTHER_TOOLCHAIN EMULATOR SIMULATED_DLLS)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "${var} not set")
    endif()
  endforeach()
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(failed)
    message(FATAL_ERROR "failed (${failed}): ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# Runs a program built against the package; on Windows under the emulator,
# with the installed DLL and the simulated platform's DLLs copied beside it as a user would.
function(program_run exe)
  if(DEFINED TOOLCHAIN)
    get_filename_component(dir ${exe} DIRECTORY)
    file(COPY ${prefix}/bin/${ARCH}/NUVARI.dll ${prefix}/bin/${ARCH}/nuvari_acquire.dll
         ${SIMULATED_DLLS} DESTINATION ${dir})
    run(${EMULATOR} ${exe})
    string(REPLACE "\r\n" "\n" out "${out}")
  else()
    run(${exe})
  endif()
  get_filename_component(name ${exe} NAME_WE)
  message(STATUS "${name}: ${out}")
  set(out "${out}" PARENT_SCOPE)
endfunction()

# Runs consumer.c built one way; it must have read unit 0.
function(reading_check exe)
  program_run(${exe})
  if(NOT out MATCHES "unit 0: [0-9]+ [0-9]+\n")
    message(FATAL_ERROR "${exe} printed no reading of unit 0")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The public headers: nothing of the simulated platform's.
file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*)
list(SORT headers)
if(NOT headers STREQUAL "nuvari.h;nuvari.hpp;nuvari_acquire.h;nuvari_acquire.hpp;nuvari_status.h;nuvari_unit.h;nuvari_version.h")
  message(FATAL_ERROR "installed headers: ${headers}")
endif()
file(GLOB libdir LIST_DIRECTORIES true ${prefix}/lib*)
set(package cmake/nuvari/nuvariConfig.cmake cmake/nuvari/nuvariConfigVersion.cmake)
if(DEFINED TOOLCHAIN)
  set(libraries ${ARCH}/libNUVARI.dll.a ${ARCH}/NUVARI.lib ${ARCH}/libnuvari_acquire.dll.a)
  list(APPEND package cmake/nuvari/nuvariTargets-${ARCH}.cmake)
  # The DLL and the tool alone in bin/<face>/: nothing of the simulated platform, no runtime DLL of the compiler.
  file(GLOB faces RELATIVE ${prefix}/bin ${prefix}/bin/*)
  file(GLOB runtime RELATIVE ${prefix}/bin/${ARCH} ${prefix}/bin/${ARCH}/*)
  list(SORT runtime)
  if(NOT faces STREQUAL "${ARCH}" OR NOT runtime STREQUAL "NUVARI.dll;nuvari.exe;nuvari_acquire.dll")
    message(FATAL_ERROR "installed in bin/: ${faces}, in bin/${ARCH}/: ${runtime}")
  endif()
  # Stripped, naming the file that keeps their debug information.
  foreach(binary NUVARI.dll nuvari.exe)
    run(${OBJDUMP} -h ${prefix}/bin/${ARCH}/${binary})
    if(out MATCHES "\\.debug_" OR NOT out MATCHES "\\.gnu_debuglink")
      message(FATAL_ERROR "bin/${ARCH}/${binary} is not stripped with a debug link:\n${out}")
    endif()
  endforeach()
  # A cross toolchain searches packages in its sysroot only: name the
  # package's folder, as a user of such a toolchain does.
  set(find_args --toolchain ${TOOLCHAIN} -Dnuvari_DIR=${libdir}/cmake/nuvari)
  set(exe .exe)
else()
  set(libraries libnuvari.so libnuvari_simulated.so pkgconfig/nuvari.pc libnuvari_acquire.so.1
      pkgconfig/nuvari_acquire.pc)
  set(find_args -DCMAKE_PREFIX_PATH=${prefix})
  set(exe "")
endif()
foreach(file ${libraries} ${package})
  if(NOT EXISTS ${libdir}/${file})
    message(FATAL_ERROR "not installed: ${libdir}/${file}")
  endif()
endforeach()

# The tool, installed with the rest, finds the installed library from bin/.
if(NOT DEFINED TOOLCHAIN)
  run(${prefix}/bin/nuvari list)
  if(NOT out MATCHES "^unit 0\n")
    message(FATAL_ERROR "the installed tool listed: ${out}")
  endif()
endif()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build ${find_args})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
reading_check(${WORK_DIR}/build/consumer_c${exe})
program_run(${WORK_DIR}/build/consumer_cpp${exe})

# The acquisition library, nuvari::acquire: it must have recorded.
function(acquiring_check exe)
  program_run(${exe})
  if(NOT out MATCHES "acquired [1-9][0-9]* entries, ended: duration\n")
    message(FATAL_ERROR "${exe} recorded nothing")
  endif()
endfunction()
acquiring_check(${WORK_DIR}/build/consumer_acquire${exe})

# The package is found and refused: its VERSION for a program that asks
# for 2.0, and on Windows a program of the other face, by the config file.
function(refusal_check name)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/${name} ${ARGN}
    RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT failed OR NOT err MATCHES "considered but not accepted:[ \n]+[^\n]*nuvariConfig.cmake, version: ${VERSION}")
    message(FATAL_ERROR "${name}: the package was not refused by its version file\n${out}\n${err}")
  endif()
endfunction()
refusal_check(wants_2.0 ${find_args} -DNUVARI_WANTED_VERSION=2.0)
if(DEFINED TOOLCHAIN)
  # Both faces' MinGW-w64 compilers come with Debian's mingw-w64.
  if(ARCH STREQUAL "x64")
    set(other x86)
    set(bits 32)
  else()
    set(other x64)
    set(bits 64)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/other_face
    --toolchain ${OTHER_TOOLCHAIN} -Dnuvari_DIR=${libdir}/cmake/nuvari
    RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " err_text "${err}")
  if(NOT failed OR NOT err_text MATCHES "has the ${ARCH} library only .*this ${bits}-bit project needs the ${other} one")
    message(FATAL_ERROR "a ${bits}-bit project was not refused with the reason\n${out}\n${err}")
  endif()

  # The compiler alone, as the README shows: -lNUVARI takes libNUVARI.dll.a;
  # NUVARI.lib, made for MSVC, names the same DLL and functions.
  foreach(leg dll_a lib)
    set(link -L${libdir}/${ARCH} -lNUVARI)
    if(leg STREQUAL "lib")
      set(link ${libdir}/${ARCH}/NUVARI.lib)
    endif()
    file(MAKE_DIRECTORY ${WORK_DIR}/${leg})
    run(${C_COMPILER} ${SOURCE_DIR}/consumer.c -I${prefix}/include ${link}
        -o ${WORK_DIR}/${leg}/consumer_${leg}.exe)
    reading_check(${WORK_DIR}/${leg}/consumer_${leg}.exe)
  endforeach()
else()
  # pkg-config, from the installed .pc file alone.
  set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
  run(pkg-config --cflags --libs nuvari)
  separate_arguments(flags UNIX_COMMAND "${out}")
  run(${C_COMPILER} ${SOURCE_DIR}/consumer.c ${flags} -Wl,-rpath,${libdir} -o ${WORK_DIR}/consumer_pc)
  reading_check(${WORK_DIR}/consumer_pc)
  run(pkg-config --cflags --libs nuvari_acquire)
  separate_arguments(flags UNIX_COMMAND "${out}")
  run(${C_COMPILER} ${SOURCE_DIR}/consumer_acquire.c ${flags} -Wl,-rpath,${libdir}
      -o ${WORK_DIR}/consumer_acquire_pc)
  acquiring_check(${WORK_DIR}/consumer_acquire_pc)
endif()
