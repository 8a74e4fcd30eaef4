# The Linux side of the OS layer.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

set(KELVANE_OS_SOURCES
  platform/linux/autostart_entry.cpp
  platform/linux/calendar_linux.cpp
  platform/linux/desktop_linux.cpp
  platform/linux/desktop_services.cpp
  platform/linux/digest_linux.cpp
  platform/linux/end_requests_linux.cpp
  platform/linux/files_posix.cpp
  platform/linux/folder_watch_linux.cpp
  platform/linux/launcher.cpp
  platform/linux/platform_linux.cpp
  platform/linux/sockets_linux.cpp
  platform/linux/splice_linux.cpp)
# kelvane_base for the generated name and version the plugin is checked against.
set(KELVANE_OS_LIBS kelvane_base OpenSSL::Crypto ${CMAKE_DL_LIBS})

# The tray's GTK half: a plugin opened with dlopen only in tray mode, so the
# headless mode never loads GTK and runs where GTK is missing. It links GTK
# and its own sources only, none of the program's libraries. Its file name
# is linux_gui::kPluginFile, looked up next to the executable.
if(NOT KELVANE_TRAY)
  # The package is the tray program's: nothing to install without it.
  function(kelvane_os_executable target)
  endfunction()
  return()
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(KELVANE_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 ayatana-appindicator3-0.1)
set(KELVANE_GTK_DIR ${CMAKE_CURRENT_LIST_DIR}/gtk)
add_library(kelvane_gtk_plugin MODULE
  ${KELVANE_GTK_DIR}/gtk_dialogs.cpp
  ${KELVANE_GTK_DIR}/gtk_gui.cpp
  ${KELVANE_GTK_DIR}/gtk_thread.cpp
  ${KELVANE_GTK_DIR}/gtk_tray.cpp
  ${KELVANE_GTK_DIR}/icon_files.cpp)
# An imported target's include folders are system ones: GTK's headers stay
# out of the warnings.
target_link_libraries(kelvane_gtk_plugin PRIVATE PkgConfig::KELVANE_GTK Threads::Threads)
target_include_directories(kelvane_gtk_plugin PRIVATE
  ${CMAKE_BINARY_DIR}/layers/kelvane_os ${CMAKE_BINARY_DIR}/generated)
set_target_properties(kelvane_gtk_plugin PROPERTIES
  OUTPUT_NAME kelvane-overlay-connector-gtk
  PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

# How the program and the plugin are installed, and the Debian package.
include(${CMAKE_SOURCE_DIR}/cmake/linux-package.cmake)

# The program's executable needs nothing more to build on Linux (the GTK
# plugin is found next to it at run time); it joins the install layout.
function(kelvane_os_executable target)
  kelvane_package_executable(${target})
endfunction()
