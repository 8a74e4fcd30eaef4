# The Linux install layout and the Debian package built from it
# (`cmake --build build/release --target deb`, or scripts/package-linux.sh
# which copies it into dist/). Included on Linux only.
#
# The program opens its GTK plugin from the folder of its own resolved path
# (/proc/self/exe), so both live in one private folder and /usr/bin holds a
# relative link to the program. The start-at-login entry the tray writes
# names that resolved path, which stays the same across updates.
set(KELVANE_PACKAGE_NAME kelvane-overlay-connector)
set(KELVANE_PRIVATE_DIR lib/${KELVANE_PACKAGE_NAME})
set(KELVANE_PACKAGE_FILES ${CMAKE_BINARY_DIR}/package-files)

# dlopen needs no execute bit on the plugin.
install(TARGETS kelvane_gtk_plugin LIBRARY DESTINATION ${KELVANE_PRIVATE_DIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

file(MAKE_DIRECTORY ${KELVANE_PACKAGE_FILES})
file(CREATE_LINK ../${KELVANE_PRIVATE_DIR}/${KELVANE_PACKAGE_NAME}
  ${KELVANE_PACKAGE_FILES}/${KELVANE_PACKAGE_NAME} SYMBOLIC)
install(FILES ${KELVANE_PACKAGE_FILES}/${KELVANE_PACKAGE_NAME} DESTINATION bin)

configure_file(${CMAKE_SOURCE_DIR}/src/platform/linux/resources/${KELVANE_PACKAGE_NAME}.desktop.in
  ${KELVANE_PACKAGE_FILES}/${KELVANE_PACKAGE_NAME}.desktop @ONLY)
install(FILES ${KELVANE_PACKAGE_FILES}/${KELVANE_PACKAGE_NAME}.desktop DESTINATION share/applications)

set(KELVANE_ICON_SVG ${CMAKE_SOURCE_DIR}/assets/icon/${KELVANE_PACKAGE_NAME}.svg)
install(FILES ${KELVANE_ICON_SVG} DESTINATION share/icons/hicolor/scalable/apps)
# Menus that do not scale SVGs take these; without rsvg-convert the SVG
# alone serves.
find_program(KELVANE_RSVG_CONVERT rsvg-convert)
if(KELVANE_RSVG_CONVERT)
  set(pngs)
  foreach(size 48 256)
    set(png ${KELVANE_PACKAGE_FILES}/icons/${size}/${KELVANE_PACKAGE_NAME}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${KELVANE_RSVG_CONVERT} --width ${size} --height ${size} --format png
        --output ${png} ${KELVANE_ICON_SVG}
      DEPENDS ${KELVANE_ICON_SVG}
      VERBATIM)
    install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
    list(APPEND pngs ${png})
  endforeach()
  add_custom_target(kelvane_package_icons ALL DEPENDS ${pngs})
else()
  add_custom_target(kelvane_package_icons)
  message(STATUS "rsvg-convert not found: the package carries the SVG icon only")
endif()

# Called with the program's target once it exists.
function(kelvane_package_executable target)
  install(TARGETS ${target} RUNTIME DESTINATION ${KELVANE_PRIVATE_DIR})
  # Read when the package is made (cmake/deb-dependencies.cmake).
  file(GENERATE OUTPUT ${KELVANE_PACKAGE_FILES}/elf-files.cmake CONTENT
    "set(KELVANE_DEB_PROGRAM \"$<TARGET_FILE:${target}>\")\nset(KELVANE_DEB_PLUGIN \"$<TARGET_FILE:kelvane_gtk_plugin>\")\n")
  # `--target deb`: the package from what it holds alone (CMake's own
  # `package` target builds everything first, tests included).
  add_custom_target(deb
    COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    VERBATIM)
  add_dependencies(deb ${target} kelvane_gtk_plugin kelvane_package_icons)
endfunction()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KELVANE_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "Kelvane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Connects the overlay panel with the streaming software")
# Follows the summary line; an empty line starts a new paragraph.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Kelvane Overlay Connector runs in the background and gives the hosted
Kelvane overlay control panel two WebSocket services on 127.0.0.1:4456:
a relay to OBS Studio's WebSocket server on the local network, and a
shared folder of profile files kept in sync across the open panels.

It runs in the system tray (GTK 3 and AppIndicator, recommended), or
without any desktop library when started with --no-tray.")
set(KELVANE_PACKAGE_MAINTAINER "Kelvane <support@kelvane.app>" CACHE STRING
  "Maintainer field of the Linux package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KELVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${KELVANE_PANEL_HOST}/")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
# CPack's own dependency scan would put the plugin's GTK libraries into
# Depends; the headless mode needs only the program's, so the fields are
# worked out when the package is made, the plugin's as Recommends.
set(CPACK_KELVANE_ELF_FILES ${KELVANE_PACKAGE_FILES}/elf-files.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/deb-dependencies.cmake)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)
