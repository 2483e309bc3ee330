# What `cmake --install` lays out for users: the headers, the library and
# the acquisition library beside it, a CMake package (find_package(nuvari
# 1.0 CONFIG) gives nuvari::nuvari and nuvari::acquire), off Windows a
# pkg-config file for each, and the tool as a component of its own
# (`cmake --install build --component tool`).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(NUVARI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/nuvari)

install(FILES ${PROJECT_SOURCE_DIR}/include/nuvari.h ${PROJECT_SOURCE_DIR}/include/nuvari.hpp
  ${PROJECT_SOURCE_DIR}/include/nuvari_status.h ${PROJECT_SOURCE_DIR}/include/nuvari_unit.h
  ${PROJECT_SOURCE_DIR}/include/nuvari_acquire.h ${PROJECT_SOURCE_DIR}/include/nuvari_acquire.hpp
  ${PROJECT_BINARY_DIR}/include/nuvari_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
set_target_properties(nuvari_acquire PROPERTIES EXPORT_NAME acquire)

if(WIN32)
  # bin/NUVARI.dll and its import library: NUVARI.lib from MSVC, libNUVARI.dll.a
  # from MinGW. A MinGW build that also makes an MSVC import library leaves it
  # beside libNUVARI.dll.a as NUVARI.lib; it is installed when present.
  install(TARGETS nuvari nuvari_acquire EXPORT nuvariTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  if(MINGW)
    install(FILES $<TARGET_LINKER_FILE_DIR:nuvari>/NUVARI.lib DESTINATION ${CMAKE_INSTALL_LIBDIR} OPTIONAL)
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

install(EXPORT nuvariTargets NAMESPACE nuvari:: DESTINATION ${NUVARI_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/nuvariConfig.cmake.in
  ${PROJECT_BINARY_DIR}/nuvariConfig.cmake INSTALL_DESTINATION ${NUVARI_CMAKE_DIR})
# 1.x accepts any request for 1.y with y <= x; the pointer size must match (64-bit).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nuvariConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nuvariConfig.cmake ${PROJECT_BINARY_DIR}/nuvariConfigVersion.cmake
  DESTINATION ${NUVARI_CMAKE_DIR})

if(TARGET nuvari_tool)
  # bin/nuvari beside bin/NUVARI.dll on Windows; on Linux it finds lib/ from bin/.
  set_target_properties(nuvari_tool PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS nuvari_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
endif()
