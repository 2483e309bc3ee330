# A DLL of ours as Windows hosts load it, on either face: the functions its
# module definition DEF names, exported by their plain names (no _ or @N)
# with DEF's ordinals, and with IMPORT_LIBRARY an MSVC import library
# lib/<OUTPUT_NAME>.lib beside MinGW's lib<OUTPUT_NAME>.dll.a.
#
#   nuvari_windows_dll(nuvari DEF nuvari.def IMPORT_LIBRARY)
#
# On x64 there is one calling convention and DEF is linked as it is. On x86
# the functions are __stdcall, named _Name@N in the objects: just before the
# link, cmake/stdcall_def.cmake writes DEF again with those names (refusing
# a function of another convention) and the linker exports them undecorated
# (--kill-at). The linker's own import library would then name them
# undecorated too, which no __stdcall caller looks for: dlltool makes both
# import libraries from the DLL's exports under their decorated names.
function(nuvari_windows_dll target)
  cmake_parse_arguments(PARSE_ARGV 1 dll "IMPORT_LIBRARY" "DEF" "")
  get_filename_component(def ${dll_DEF} ABSOLUTE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    target_sources(${target} PRIVATE ${def})
    set(implib_def ${def})
    set(dlltool_args -m i386:x86-64)
  else()
    set(link_def ${CMAKE_CURRENT_BINARY_DIR}/${target}_stdcall.def)
    set(implib_def ${CMAKE_CURRENT_BINARY_DIR}/${target}_imports.def)
    set(script ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DDEF=${def}
        "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:${target}>,|>")
    add_custom_command(TARGET ${target} PRE_LINK
      COMMAND ${script} -DOUT=${link_def} -P ${NUVARI_WINDOWS_DLL_DIR}/stdcall_def.cmake
      VERBATIM)
    target_link_options(${target} PRIVATE -Wl,--kill-at ${link_def})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${def})
    set(dlltool_args -m i386 --kill-at)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${script} -DOUT=${implib_def} -DOBJDUMP=${CMAKE_OBJDUMP} -DDLL=$<TARGET_FILE:${target}>
              -P ${NUVARI_WINDOWS_DLL_DIR}/stdcall_def.cmake
      COMMAND ${CMAKE_DLLTOOL} ${dlltool_args} --input-def ${implib_def}
              --dllname ${name}.dll --output-lib $<TARGET_LINKER_FILE:${target}>
      VERBATIM)
  endif()
  if(dll_IMPORT_LIBRARY)
    set(implib ${PROJECT_BINARY_DIR}/lib/${name}.lib)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_DLLTOOL} ${dlltool_args} --input-def ${implib_def}
              --dllname ${name}.dll --output-lib ${implib}
      BYPRODUCTS ${implib})
  endif()
endfunction()
set(NUVARI_WINDOWS_DLL_DIR ${CMAKE_CURRENT_LIST_DIR})

# The copy of a DLL or program that users get, in stripped/: without symbols
# or debug information, which stripped/<file>.debug keeps; the copy names
# that file (a GNU debug link), so a debugger finds it beside the binary.
# The build's own binary, which the suite runs, stays as linked.
function(nuvari_windows_strip target)
  set(dir ${PROJECT_BINARY_DIR}/stripped)
  set(file ${dir}/$<TARGET_FILE_NAME:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${file}.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${file}.debug
            $<TARGET_FILE:${target}> ${file}
    VERBATIM)
endfunction()
