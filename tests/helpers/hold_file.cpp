// Holds a file open the way an editor, a virus scanner or a sync client
// does: reading and writing shared, deleting not, so that the file can be
// neither deleted nor replaced by a rename. Prints "held" once the file is
// open and lets go when its standard input closes.
//
//   kelvane-hold-file PATH
#include <cstdio>

#include "platform/windows/win32.h"
// After windows.h, which it needs.
#include <shellapi.h>

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 2) {
    std::fputs("usage: kelvane-hold-file PATH\n", stderr);
    return 2;
  }
  HANDLE file = ::CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ::LocalFree(argv);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "open failed: %lu\n", ::GetLastError());
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  char buf[64];
  DWORD got = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) {
  }
  ::CloseHandle(file);
  return 0;
}
