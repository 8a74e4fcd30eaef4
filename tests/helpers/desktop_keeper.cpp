// Keeps Wine's desktop running through a test run. Under Wine the first
// window or icon call of a process starts the desktop's own process
// (explorer.exe /desktop) and waits for it to be ready, and the desktop
// closes about a second after the last process on it has ended: each test
// program that draws would start it anew, some of them while the previous
// one is still closing. This program joins the desktop, makes it start,
// says "ready" and stays until its standard input ends.
#include <windows.h>

#include <cstdio>

int main() {
  if (::GetDesktopWindow() == nullptr) return 1;
  std::puts("ready");
  std::fflush(stdout);
  char buffer[256];
  while (std::fread(buffer, 1, sizeof(buffer), stdin) > 0) {
  }
  return 0;
}
