# The Windows side of the OS layer, and the crypto backend used on Windows.
# Windows 7 is the oldest system served.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 UNICODE _UNICODE)

set(KELVANE_OS_SOURCES
  platform/windows/calendar_windows.cpp
  platform/windows/desktop_services.cpp
  platform/windows/desktop_windows.cpp
  platform/windows/files_windows.cpp
  platform/windows/folder_dialog.cpp
  platform/windows/icon_windows.cpp
  platform/windows/modal_gate.cpp
  platform/windows/path_check.cpp
  platform/windows/platform_windows.cpp
  platform/windows/socket_windows.cpp
  platform/windows/splice_windows.cpp
  platform/windows/tray_windows.cpp
  platform/windows/wide.cpp)
set(KELVANE_OS_LIBS kelvane_base ws2_32 iphlpapi mswsock shell32 ole32 user32 uuid)

set(KELVANE_CRYPTO_SOURCES crypto/crypto_cng.cpp)
set(KELVANE_CRYPTO_LIBS bcrypt)
