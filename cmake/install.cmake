# What `cmake --install` lays out for users: the headers, the library and
# the acquisition library beside it, a CMake package (find_package(nuvari
# 1.0 CONFIG) gives nuvari::nuvari and nuvari::acquire), off Windows a
# pkg-config file for each, and the tool as a component of its own
# (`cmake --install build --component tool`).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(NUVARI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/nuvari)
set_target_properties(nuvari_acquire PROPERTIES EXPORT_NAME acquire)

install(FILES ${PROJECT_SOURCE_DIR}/include/nuvari.h ${PROJECT_SOURCE_DIR}/include/nuvari.hpp
  ${PROJECT_SOURCE_DIR}/include/nuvari_status.h ${PROJECT_SOURCE_DIR}/include/nuvari_unit.h
  ${PROJECT_SOURCE_DIR}/include/nuvari_acquire.h ${PROJECT_SOURCE_DIR}/include/nuvari_acquire.hpp
  ${PROJECT_BINARY_DIR}/include/nuvari_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(WIN32)
  # Both faces install into one prefix side by side, each in a folder named
  # for its architecture: bin/x64/NUVARI.dll or bin/x86/NUVARI.dll, and the
  # import libraries in lib/x64/ or lib/x86/ (NUVARI.lib from MSVC,
  # libNUVARI.dll.a from MinGW; a MinGW build that also makes an MSVC import
  # library leaves it beside libNUVARI.dll.a as NUVARI.lib, installed when
  # present). The headers and the CMake package are shared; the package's
  # targets file is the face's own (nuvariTargets-x64.cmake, -x86.cmake).
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(NUVARI_ARCH x64)
  else()
    set(NUVARI_ARCH x86)
  endif()
  set(NUVARI_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR}/${NUVARI_ARCH})
  set(NUVARI_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR}/${NUVARI_ARCH})
  set(NUVARI_TARGETS_FILE nuvariTargets-${NUVARI_ARCH}.cmake)
  install(TARGETS nuvari nuvari_acquire EXPORT nuvariTargets
    RUNTIME DESTINATION ${NUVARI_INSTALL_BINDIR}
    ARCHIVE DESTINATION ${NUVARI_INSTALL_LIBDIR})
  if(MINGW)
    install(FILES $<TARGET_LINKER_FILE_DIR:nuvari>/NUVARI.lib
                  $<TARGET_LINKER_FILE_DIR:nuvari_acquire>/nuvari_acquire.lib
            DESTINATION ${NUVARI_INSTALL_LIBDIR} OPTIONAL)
    # What users get is the stripped copy (nuvari_windows_strip), over the
    # one install(TARGETS) put there; its debug information stays in the
    # build's stripped/ folder.
    foreach(dll_target nuvari nuvari_acquire)
      install(CODE "
        set(dll \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${NUVARI_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${dll_target}>\")
        message(STATUS \"Stripping: \${dll}\")
        file(COPY_FILE \"${PROJECT_BINARY_DIR}/stripped/$<TARGET_FILE_NAME:${dll_target}>\" \"\${dll}\")")
    endforeach()
  endif()
else()
  # On Linux the platform is the simulated one: it is installed beside libnuvari.so,
  # which finds it there through its run path wherever the prefix is moved.
  set_target_properties(nuvari nuvari_acquire PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS nuvari nuvari_acquire nuvari_simulated nuvari_win32_subset EXPORT nuvariTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  if(NUVARI_USB)
    set_target_properties(nuvari_usb PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS nuvari_usb nuvari_choice EXPORT nuvariTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  # The prefix is found from the .pc file's own place, so the tree can be moved.
  file(RELATIVE_PATH NUVARI_PC_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" NUVARI_PC_PREFIX "${NUVARI_PC_PREFIX}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/nuvari.pc.in ${PROJECT_BINARY_DIR}/nuvari.pc @ONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/nuvari_acquire.pc.in ${PROJECT_BINARY_DIR}/nuvari_acquire.pc
    @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/nuvari.pc ${PROJECT_BINARY_DIR}/nuvari_acquire.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

if(NOT WIN32)
  set(NUVARI_TARGETS_FILE nuvariTargets.cmake)
endif()
install(EXPORT nuvariTargets NAMESPACE nuvari:: DESTINATION ${NUVARI_CMAKE_DIR}
  FILE ${NUVARI_TARGETS_FILE})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/nuvariConfig.cmake.in
  ${PROJECT_BINARY_DIR}/nuvariConfig.cmake INSTALL_DESTINATION ${NUVARI_CMAKE_DIR})
# 1.x accepts any request for 1.y with y <= x. Off Windows the pointer size
# must match (64-bit); on Windows the package serves both faces, and its
# config file refuses a project whose face was not installed, saying so.
if(WIN32)
  set(version_arch ARCH_INDEPENDENT)
else()
  set(version_arch "")
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nuvariConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ${version_arch})
install(FILES ${PROJECT_BINARY_DIR}/nuvariConfig.cmake ${PROJECT_BINARY_DIR}/nuvariConfigVersion.cmake
  DESTINATION ${NUVARI_CMAKE_DIR})

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The C# binding is one source file for a user's project.
install(FILES ${PROJECT_SOURCE_DIR}/bindings/csharp/Nuvari.cs DESTINATION ${CMAKE_INSTALL_DATADIR}/nuvari/csharp)

if(TARGET nuvari_tool AND WIN32)
  # bin/x64/nuvari.exe beside bin/x64/NUVARI.dll (x86 likewise), stripped.
  install(PROGRAMS ${PROJECT_BINARY_DIR}/stripped/$<TARGET_FILE_NAME:nuvari_tool>
    DESTINATION ${NUVARI_INSTALL_BINDIR} COMPONENT tool)
elseif(TARGET nuvari_tool)
  # On Linux bin/nuvari finds lib/ from bin/.
  set_target_properties(nuvari_tool PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS nuvari_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
endif()
