# Read by cpack before it makes the Debian package (CPACK_PROJECT_CONFIG_FILE,
# see cmake/linux-package.cmake): Depends from the program's own libraries
# alone, so the headless mode installs without GTK; the GTK plugin's
# libraries go to Recommends. dpkg-shlibdeps leaves out of Recommends what
# Depends already has.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
include(${CPACK_KELVANE_ELF_FILES})
foreach(file IN ITEMS ${KELVANE_DEB_PROGRAM} ${KELVANE_DEB_PLUGIN})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing: build the program and its plugin first")
  endif()
endforeach()

find_program(KELVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT KELVANE_DPKG_SHLIBDEPS)
  message(FATAL_ERROR "dpkg-shlibdeps (package dpkg-dev) is needed to make the package")
endif()
# dpkg-shlibdeps insists on a debian/control in its working folder.
set(work ${CPACK_PACKAGE_DIRECTORY}/shlibdeps)
file(MAKE_DIRECTORY ${work}/debian)
file(TOUCH ${work}/debian/control)
execute_process(
  COMMAND ${KELVANE_DPKG_SHLIBDEPS} -O
    -dDepends -e${KELVANE_DEB_PROGRAM}
    -dRecommends -e${KELVANE_DEB_PLUGIN}
  WORKING_DIRECTORY ${work}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE substvars
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-shlibdeps failed:\n${errors}")
endif()

# Output lines look like "shlibs:Depends=libc6 (>= 2.34), libssl3 (>= 3.0.0)".
string(REGEX MATCH "shlibs:Depends=([^\n]*)" match "${substvars}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
string(REGEX MATCH "shlibs:Recommends=([^\n]*)" match "${substvars}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${CMAKE_MATCH_1}")
if(CPACK_DEBIAN_PACKAGE_DEPENDS STREQUAL "" OR CPACK_DEBIAN_PACKAGE_RECOMMENDS STREQUAL "")
  message(FATAL_ERROR "dpkg-shlibdeps named no libraries:\n${substvars}${errors}")
endif()
# The tray opens the panel page and the shared folder with xdg-open.
string(APPEND CPACK_DEBIAN_PACKAGE_RECOMMENDS ", xdg-utils")
message(STATUS "Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
message(STATUS "Recommends: ${CPACK_DEBIAN_PACKAGE_RECOMMENDS}")
