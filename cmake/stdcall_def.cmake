cmake_minimum_required(VERSION 3.20)
# The module definition of a 32-bit DLL whose functions are __stdcall: each
# export under the decorated name the compiler gave it (Name@N, N the bytes
# of its arguments), its ordinal kept. The linker (with --kill-at) exports the
# undecorated name, and an import library dlltool makes from it resolves a
# __stdcall caller's _Name@N to that name.
#
#   cmake -DNM=nm -DDEF=in.def -DOUT=out.def -DOBJECTS=a.obj|b.obj
#         [-DOBJDUMP=objdump -DDLL=built.dll] -P stdcall_def.cmake
#
# Without DLL the exports are DEF's, for the link: a function of DEF that the
# objects define without the decoration is of another convention, refused,
# since a __stdcall caller of it would leave the stack corrupted. With DLL
# they are every export of the built DLL (DEF's and those marked
# __declspec(dllexport), which keep the convention they were written with),
# for its import library.
foreach(var NM DEF OUT OBJECTS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
execute_process(COMMAND ${NM} --defined-only ${OBJECTS}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} failed on ${OBJECTS}")
endif()

# "name|ordinal suffix" for each export of DEF, and its LIBRARY line.
file(STRINGS ${DEF} lines)
set(def_exports "")
set(library "")
set(in_exports FALSE)
foreach(line IN LISTS lines)
  string(REGEX REPLACE ";.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  elseif(line MATCHES "^EXPORTS$")
    set(in_exports TRUE)
  elseif(NOT in_exports)
    string(APPEND library "${line}\n")
  elseif(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)(.*)$")
    list(APPEND def_exports "${CMAKE_MATCH_1}|${CMAKE_MATCH_2}")
  else()
    message(FATAL_ERROR "${DEF}: cannot read the export \"${line}\"")
  endif()
endforeach()

set(exports "${def_exports}")
if(DEFINED DLL)
  execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  if(failed OR NOT dump MATCHES "Ordinal Base[ \t]+([0-9]+)")
    message(FATAL_ERROR "no export table in ${DLL}")
  endif()
  set(base ${CMAKE_MATCH_1})
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)*" table "${dump}")
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${table}")
  set(exports "")
  foreach(row IN LISTS rows)
    string(REGEX MATCH "\\[ *([0-9]+)\\] (.+)" _ "${row}")
    math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
    list(APPEND exports "${CMAKE_MATCH_2}| @${ordinal}")
  endforeach()
endif()

set(out "${library}EXPORTS\n")
foreach(entry IN LISTS exports)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 rest)
  string(REGEX MATCH "(^|;)${name}\\|" in_def "${def_exports}")
  if(symbols MATCHES " T _${name}@([0-9]+)\n")
    string(APPEND out "    ${name}@${CMAKE_MATCH_1}${rest}\n")
  elseif(in_def AND symbols MATCHES " T _${name}\n")
    message(FATAL_ERROR "${name} is not __stdcall: declare and define it with the DLL's "
                        "calling convention (NUVARI_CALL, WINAPI)")
  elseif(symbols MATCHES " T _${name}\n")
    string(APPEND out "    ${name}${rest}\n")
  else()
    message(FATAL_ERROR "${name} (${DEF}) is defined by none of the objects")
  endif()
endforeach()
file(WRITE ${OUT}.new "${out}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
