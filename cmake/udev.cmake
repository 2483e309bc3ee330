# The udev rules that give users access to real units, made from the IDs
# listed in NUVARI_UDEV_IDS (vvvv:pppp,...) and installed where udev reads
# them for a /usr prefix (else beside the prefix's other files; the README
# says to copy it to /etc/udev/rules.d then).
set(NUVARI_UDEV_IDS "" CACHE STRING "Unit IDs (vvvv:pppp,...) the udev rules give access to")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(udev_default /usr/lib/udev/rules.d)
else()
  set(udev_default ${CMAKE_INSTALL_PREFIX}/lib/udev/rules.d)
endif()
set(NUVARI_UDEV_RULES_DIR ${udev_default} CACHE PATH "Where cmake --install puts the udev rules")
set(NUVARI_UDEV_RULES_FILE ${NUVARI_UDEV_RULES_DIR}/70-nuvari.rules)

set(NUVARI_UDEV_LINES "")
string(REPLACE "," ";" udev_ids "${NUVARI_UDEV_IDS}")
foreach(pair IN LISTS udev_ids)
  string(TOLOWER "${pair}" pair)
  if(NOT pair MATCHES "^([0-9a-f][0-9a-f][0-9a-f][0-9a-f]):([0-9a-f][0-9a-f][0-9a-f][0-9a-f])$")
    message(FATAL_ERROR "NUVARI_UDEV_IDS: \"${pair}\" is not vvvv:pppp (four hexadecimal digits each)")
  endif()
  string(APPEND NUVARI_UDEV_LINES "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", "
    "ATTR{idVendor}==\"${CMAKE_MATCH_1}\", ATTR{idProduct}==\"${CMAKE_MATCH_2}\", "
    "MODE=\"0660\", GROUP=\"plugdev\", TAG+=\"uaccess\"\n")
endforeach()
if(NOT NUVARI_UDEV_LINES)
  set(NUVARI_UDEV_LINES "# (none yet: add a line after the template above)\n")
endif()
configure_file(${PROJECT_SOURCE_DIR}/platforms/libusb/udev/70-nuvari.rules.in
  ${PROJECT_BINARY_DIR}/70-nuvari.rules @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/70-nuvari.rules DESTINATION ${NUVARI_UDEV_RULES_DIR})
