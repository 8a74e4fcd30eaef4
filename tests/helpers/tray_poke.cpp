// Does to the program's tray icon what Explorer does when it crashes and
// restarts, for the desktop tests: `remove` takes the icon out of the
// notification area as a dying Explorer loses it, `announce` tells every
// window that the taskbar is back. Exit status 0 when done, 1 when the
// program's window is not found or the icon was not there to remove.
#include <cwchar>

#include "platform/windows/tray_windows.h"
#include "platform/windows/win32.h"

// clang-format off
#include <shellapi.h>
// clang-format on

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  const HWND window = ::FindWindowW(kelvane::platform::windows::kTrayWindowClass, nullptr);
  if (window == nullptr) return 1;
  if (std::wcscmp(argv[1], L"remove") == 0) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window;
    data.uID = kelvane::platform::windows::kTrayIconId;
    return ::Shell_NotifyIconW(NIM_DELETE, &data) ? 0 : 1;
  }
  if (std::wcscmp(argv[1], L"announce") == 0) {
    const UINT created = ::RegisterWindowMessageW(L"TaskbarCreated");
    return ::PostMessageW(HWND_BROADCAST, created, 0, 0) ? 0 : 1;
  }
  return 2;
}
