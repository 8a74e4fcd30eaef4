# The Linux side of the OS layer, and the crypto backend used on Linux.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

set(KELVANE_OS_SOURCES
  platform/linux/autostart_entry.cpp
  platform/linux/calendar_linux.cpp
  platform/linux/desktop_services.cpp
  platform/linux/files_posix.cpp
  platform/linux/launcher.cpp
  platform/linux/platform_linux.cpp
  platform/linux/socket_linux.cpp
  platform/linux/splice_linux.cpp)
set(KELVANE_OS_LIBS)

set(KELVANE_CRYPTO_SOURCES crypto/crypto_openssl.cpp)
set(KELVANE_CRYPTO_LIBS OpenSSL::Crypto)
