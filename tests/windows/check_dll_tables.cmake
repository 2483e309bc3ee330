cmake_minimum_required(VERSION 3.20)
# Reads NUVARI.dll's export and import tables with objdump -p and fails unless
#  - it exports exactly the nine functions, by undecorated name, with ordinals
#    1 to 9 in the alphabetical order of the names;
#  - it imports from no DLL but KERNEL32, SETUPAPI, WINUSB and msvcrt (names
#    compared case-blind: the import of WinUSB is written WINUSB.DLL);
#  - each forwarder in FORWARDERS exports exactly the functions that
#    NUVARI.dll imports from the DLL of its name.
#
#   cmake -DOBJDUMP=... -DDLL=NUVARI.dll [-DFORWARDERS=a.dll;b.dll] -P check_dll_tables.cmake

function(pe_dump file out)
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "objdump -p failed on ${file}")
  endif()
  set(${out} "${dump}" PARENT_SCOPE)
endfunction()

# "ordinal:name" for every named export. objdump prints each name's index
# into the address table; the ordinal is that index plus the ordinal base.
function(pe_exports dump out)
  if(NOT dump MATCHES "Ordinal Base[ \t]+([0-9]+)")
    message(FATAL_ERROR "no export table")
  endif()
  set(base ${CMAKE_MATCH_1})
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)*" table "${dump}")
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${table}")
  set(found "")
  foreach(row IN LISTS rows)
    string(REGEX MATCH "\\[ *([0-9]+)\\] (.+)" _ "${row}")
    math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
    list(APPEND found "${ordinal}:${CMAKE_MATCH_2}")
  endforeach()
  # Address table entries: an export by ordinal only would show up here alone.
  string(REGEX MATCHALL "\\+base\\[ *[0-9]+\\]" addresses "${dump}")
  list(LENGTH addresses count)
  set(${out} "${found}" PARENT_SCOPE)
  set(${out}_addresses ${count} PARENT_SCOPE)
endfunction()

# The imported DLL names (upper case), and for each the functions imported
# from it, as the variable ${out}_<NAME>.
function(pe_imports dump out)
  string(REGEX MATCHALL "DLL Name: [^\n]+\n[^\n]*\n([ \t]+[0-9a-f]+[ \t]+[0-9]+[ \t]+[^\n]+\n)*"
         blocks "${dump}")
  set(names "")
  foreach(block IN LISTS blocks)
    string(REGEX MATCH "DLL Name: ([^\n]+)" _ "${block}")
    string(TOUPPER "${CMAKE_MATCH_1}" name)
    list(APPEND names "${name}")
    string(REGEX MATCHALL "\n[ \t]+[0-9a-f]+[ \t]+[0-9]+[ \t]+[^\n]+" rows "${block}")
    set(functions "")
    foreach(row IN LISTS rows)
      string(REGEX MATCH "[0-9]+[ \t]+([^ \t\n]+)$" _ "${row}")
      list(APPEND functions "${CMAKE_MATCH_1}")
    endforeach()
    list(SORT functions)
    set(${out}_${name} "${functions}" PARENT_SCOPE)
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

set(names Nuvari_Device_Open Nuvari_Device_Close Nuvari_Cycle_Set Nuvari_Counter_Start
    Nuvari_Counter_Stop Nuvari_Status_Read Nuvari_Counter_Read Nuvari_Fifo_Cnt Nuvari_Fifo_Read)
list(SORT names)
set(expected "")
set(ordinal 0)
foreach(name IN LISTS names)
  math(EXPR ordinal "${ordinal} + 1")
  list(APPEND expected "${ordinal}:${name}")
endforeach()

pe_dump(${DLL} dump)
pe_exports("${dump}" exports)
if(NOT exports STREQUAL expected OR NOT exports_addresses EQUAL 9)
  message(FATAL_ERROR "exports differ (${exports_addresses} in the address table)\n"
                      "  found:    ${exports}\n  expected: ${expected}")
endif()

set(allowed KERNEL32.DLL SETUPAPI.DLL WINUSB.DLL MSVCRT.DLL)
pe_imports("${dump}" imports)
foreach(name IN LISTS imports)
  if(NOT name IN_LIST allowed)
    message(FATAL_ERROR "NUVARI.dll imports ${name}; a clean Windows has only ${allowed}")
  endif()
endforeach()
foreach(name SETUPAPI.DLL WINUSB.DLL)
  if(NOT name IN_LIST imports)
    message(FATAL_ERROR "NUVARI.dll does not import ${name}")
  endif()
endforeach()

foreach(forwarder IN LISTS FORWARDERS)
  get_filename_component(name ${forwarder} NAME)
  string(TOUPPER "${name}" name)
  pe_dump(${forwarder} forwarder_dump)
  pe_exports("${forwarder_dump}" forwarded)
  set(functions "")
  foreach(entry IN LISTS forwarded)
    string(REGEX REPLACE "^[0-9]+:" "" function "${entry}")
    list(APPEND functions "${function}")
  endforeach()
  list(SORT functions)
  if(NOT functions STREQUAL imports_${name})
    message(FATAL_ERROR "forwarder ${name} exports differ from what NUVARI.dll imports from it\n"
                        "  exports: ${functions}\n  imports: ${imports_${name}}")
  endif()
endforeach()
message(STATUS "exports: ${exports}; imports: ${imports}")
