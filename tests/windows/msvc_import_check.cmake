cmake_minimum_required(VERSION 3.20)
# NUVARI.lib as MSVC uses it. msvc_program.c is compiled by clang for the MSVC
# target (whose decoration of the functions is MSVC's: _Name@N on x86, Name
# on x64); the functions the object asks for must be exactly what NUVARI.lib
# defines (llvm-nm), each with its __imp_ pointer; then lld-link links the
# program against NUVARI.lib alone, and it runs (EMULATOR, with DLLS beside it).
#
#   cmake -DCLANG=... -DLLD_LINK=... -DLLVM_NM=... -DMSVC_TARGET=i686-pc-windows-msvc
#         -DLIB=NUVARI.lib -DKERNEL32=libkernel32.a -DINCLUDE=include -DSOURCE=msvc_program.c
#         -DWORK_DIR=... -DEMULATOR=wine.sh;... -DDLLS=a.dll;b.dll -P msvc_import_check.cmake
foreach(var CLANG LLD_LINK LLVM_NM MSVC_TARGET LIB KERNEL32 INCLUDE SOURCE WORK_DIR EMULATOR DLLS)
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

# The symbols of one kind (U: asked for, T: defined, I: import pointers) in nm's output.
function(symbols_of kind text out)
  string(REGEX MATCHALL "[^\n]*[ \t]${kind} [^\n]+" rows "${text}")
  set(names "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE ".* ${kind} " "" name "${row}")
    list(APPEND names "${name}")
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(object ${WORK_DIR}/msvc_program.obj)
run(${CLANG} --target=${MSVC_TARGET} -ffreestanding -O1 -I${INCLUDE} -c ${SOURCE} -o ${object})

run(${LLVM_NM} ${object})
symbols_of(U "${out}" asked)
list(FILTER asked INCLUDE REGEX "Nuvari_")
run(${LLVM_NM} ${LIB})
symbols_of(T "${out}" defined)
symbols_of(I "${out}" pointers)
list(LENGTH asked count)
if(NOT count EQUAL 9 OR NOT asked STREQUAL defined)
  message(FATAL_ERROR "NUVARI.lib does not define what an MSVC program asks for\n"
                      "  asked for: ${asked}\n  defined:   ${defined}")
endif()
foreach(name IN LISTS asked)
  if(NOT "__imp_${name}" IN_LIST pointers)
    message(FATAL_ERROR "NUVARI.lib has no __imp_${name}")
  endif()
endforeach()

set(exe ${WORK_DIR}/msvc_program.exe)
set(link_args /nologo /entry:Program_Start /subsystem:console /nodefaultlib /out:${exe})
if(MSVC_TARGET MATCHES "^i686")
  list(APPEND link_args /safeseh:no)
endif()
run(${LLD_LINK} ${link_args} ${object} ${LIB} ${KERNEL32})
file(COPY ${DLLS} DESTINATION ${WORK_DIR})
execute_process(COMMAND ${EMULATOR} ${exe} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the MSVC-linked program failed at step ${code} (msvc_program.c)\n${out}\n${err}")
endif()
message(STATUS "NUVARI.lib: ${asked}; the program linked by lld-link ran")
