# The udev rules that give users access to real units, made from the IDs
# listed in NUVARI_UDEV_IDS (vvvv:pppp,...). They install under the prefix
# given at install time, in lib/udev/rules.d as Debian's packages do under
# /usr; udev reads /usr/lib/udev/rules.d and /etc/udev/rules.d, so for another
# prefix docs/linux.md says how to make them active.
set(NUVARI_UDEV_IDS "" CACHE STRING "Unit IDs (vvvv:pppp,...) the udev rules give access to")
set(NUVARI_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING
  "Where cmake --install puts the udev rules (a relative path is under the prefix)")
# A cache made before the rules followed the install prefix holds the
# configure-time prefix spelled out: under the prefix again.
if(NUVARI_UDEV_RULES_DIR STREQUAL "${CMAKE_INSTALL_PREFIX}/lib/udev/rules.d")
  set_property(CACHE NUVARI_UDEV_RULES_DIR PROPERTY VALUE lib/udev/rules.d)
endif()
# Where the tool tells a user the rules are: the configured prefix's.
if(IS_ABSOLUTE "${NUVARI_UDEV_RULES_DIR}")
  set(NUVARI_UDEV_RULES_FILE ${NUVARI_UDEV_RULES_DIR}/70-nuvari.rules)
else()
  set(NUVARI_UDEV_RULES_FILE ${CMAKE_INSTALL_PREFIX}/${NUVARI_UDEV_RULES_DIR}/70-nuvari.rules)
endif()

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
