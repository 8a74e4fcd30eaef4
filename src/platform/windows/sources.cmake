# The Windows side of the OS layer.
# Windows 7 is the oldest system served.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 UNICODE _UNICODE)

set(KELVANE_OS_SOURCES
  platform/windows/calendar_windows.cpp
  platform/windows/desktop_services.cpp
  platform/windows/desktop_windows.cpp
  platform/windows/digest_windows.cpp
  platform/windows/end_requests_windows.cpp
  platform/windows/files_windows.cpp
  platform/windows/folder_dialog.cpp
  platform/windows/folder_watch_windows.cpp
  platform/windows/icon_windows.cpp
  platform/windows/modal_gate.cpp
  platform/windows/path_check.cpp
  platform/windows/platform_windows.cpp
  platform/windows/sockets_windows.cpp
  platform/windows/splice_windows.cpp
  platform/windows/tray_windows.cpp
  platform/windows/wide.cpp)
set(KELVANE_OS_LIBS kelvane_base ws2_32 iphlpapi mswsock shell32 ole32 user32 uuid bcrypt)

# The program's executable: a GUI-subsystem program (no console window in
# tray mode; the headless mode borrows the starting console, see
# platform::useParentConsole), with its icon, version information and
# manifest as resources.
enable_language(RC)
function(kelvane_os_executable target)
  set(resources ${CMAKE_SOURCE_DIR}/src/platform/windows/resources)
  set(KELVANE_APP_ICON ${CMAKE_SOURCE_DIR}/assets/icon/kelvane-overlay-connector-app.ico)
  set(KELVANE_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(KELVANE_VERSION_DOTS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(generated ${CMAKE_BINARY_DIR}/generated/resources)
  set(KELVANE_APP_MANIFEST ${generated}/kelvane-overlay-connector.manifest)
  configure_file(${resources}/kelvane-overlay-connector.manifest.in ${KELVANE_APP_MANIFEST} @ONLY)
  set(rc ${generated}/kelvane-overlay-connector.rc)
  configure_file(${resources}/kelvane-overlay-connector.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  # windres does not track what the script names: the icon and manifest
  # rebuild the resources when they change.
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${KELVANE_APP_ICON};${KELVANE_APP_MANIFEST}")
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
  kelvane_installer(${target})
endfunction()

# The per-user installer (`--target installer`): the stripped program packed
# by NSIS, version and icon from this build.
function(kelvane_installer target)
  find_program(KELVANE_MAKENSIS makensis)
  set(stripped ${CMAKE_BINARY_DIR}/installer/kelvane-overlay-connector.exe)
  set(setup ${CMAKE_BINARY_DIR}/kelvane-overlay-connector-${PROJECT_VERSION}-setup.exe)
  set(script ${CMAKE_SOURCE_DIR}/installer/kelvane-overlay-connector.nsi)
  if(NOT KELVANE_MAKENSIS)
    add_custom_target(installer
      COMMAND ${CMAKE_COMMAND} -E echo "makensis (package nsis) is needed to build the installer"
      COMMAND ${CMAKE_COMMAND} -E false)
    return()
  endif()
  add_custom_command(OUTPUT ${setup}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/installer
    COMMAND ${CMAKE_STRIP} -o ${stripped} $<TARGET_FILE:${target}>
    COMMAND ${KELVANE_MAKENSIS} -V2 -NOCD
      -DVERSION=${PROJECT_VERSION}
      -DAPP_NAME=${KELVANE_APP_NAME}
      -DEXE=${stripped}
      -DICON=${CMAKE_SOURCE_DIR}/assets/icon/kelvane-overlay-connector-app.ico
      -DOUTFILE=${setup}
      ${script}
    DEPENDS ${target} ${script} ${CMAKE_SOURCE_DIR}/assets/icon/kelvane-overlay-connector-app.ico
    VERBATIM)
  add_custom_target(installer DEPENDS ${setup})
endfunction()
