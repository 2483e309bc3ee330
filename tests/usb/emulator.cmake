# The emulated USB devices, for the USB platform's tests and its benchmark
# (NUVARI_USB_EMULATED; cmake/dependencies.cmake finds umockdev).
add_library(usb_emulator STATIC ${CMAKE_CURRENT_LIST_DIR}/usb_emulator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/os_descriptors_make.cpp
  ${CMAKE_CURRENT_LIST_DIR}/node_access.cpp)
target_include_directories(usb_emulator PUBLIC ${CMAKE_CURRENT_LIST_DIR}
  PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(usb_emulator PUBLIC nuvari_unit_model PkgConfig::umockdev
  PRIVATE ${CMAKE_DL_LIBS})
