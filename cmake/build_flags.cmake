# Compiler flags for our own targets only: warnings everywhere, -Werror only
# when NUVARI_WARNINGS_AS_ERRORS asks (a newer compiler's new warning must not
# break a user's build), and the sanitizers of NUVARI_SANITIZE. Targets of
# others built here (GoogleTest on Windows) are left as they come.

function(nuvari_build_flags_set target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|STATIC_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(NUVARI_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(NUVARI_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${NUVARI_SANITIZE} -fno-omit-frame-pointer
      -fno-sanitize-recover=all)
    if(NOT type STREQUAL "OBJECT_LIBRARY" AND NOT type STREQUAL "STATIC_LIBRARY")
      target_link_options(${target} PRIVATE -fsanitize=${NUVARI_SANITIZE})
    endif()
  endif()
endfunction()

# Every target defined in `dir` and the directories below it that are ours.
function(nuvari_build_flags_apply dir)
  cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${dir}" NORMALIZE ours)
  if(NOT ours)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    nuvari_build_flags_set(${target})
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    nuvari_build_flags_apply(${subdirectory})
  endforeach()
endfunction()
