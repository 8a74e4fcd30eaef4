// Does to the program's tray window what the desktop does, for the desktop
// tests: `remove` takes the icon out of the notification area as a dying
// Explorer loses it, `announce` tells every window that the taskbar is
// back, `rescale` sends what a change of display scale sends, `close` asks
// the window to close as another program would, `endsession FILE COPY`
// ends the session as Windows does: asks, tells, and ends the process once
// the window has handled the news; FILE as it was at that moment is copied
// to COPY. `texts TITLE` writes the texts of the controls of the window
// of that title, one a line, in UTF-8 (the folder dialog's button, say);
// `click TITLE TEXT` clicks that window's button of that text. `lockrun`
// lets the user only read the start-at-login key, as a policy may. Exit
// status 0 when done, 1 when the window is not found or the step failed.
#include <cstdio>
#include <iterator>
#include <string_view>

#include "platform/windows/tray_windows.h"
#include "platform/windows/win32.h"

// clang-format off
#include <shellapi.h>
// clang-format on

namespace {

constexpr UINT kWaitMs = 30000;

bool send(HWND window, UINT message, WPARAM wparam, LPARAM lparam, DWORD_PTR* result = nullptr) {
  DWORD_PTR ignored = 0;
  return ::SendMessageTimeoutW(window, message, wparam, lparam, SMTO_NORMAL, kWaitMs,
                               result != nullptr ? result : &ignored) != 0;
}

int endSession(HWND window, const wchar_t* file, const wchar_t* copy) {
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return 1;
  DWORD_PTR agreed = 0;
  bool ok = send(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, &agreed) && agreed != 0 &&
            send(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  // What must be on disk once the window has been told, then the end:
  // Windows does not wait for the program to end by itself.
  if (ok) ok = ::CopyFileW(file, copy, FALSE) != 0;
  if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) ::TerminateProcess(process, 1);
  ::CloseHandle(process);
  return ok ? 0 : 1;
}

BOOL CALLBACK printText(HWND control, LPARAM) {
  wchar_t text[512];
  const int length = ::GetWindowTextW(control, text, static_cast<int>(std::size(text)));
  if (length <= 0) return TRUE;
  char utf8[2048];
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, length, utf8,
                                          static_cast<int>(sizeof(utf8)), nullptr, nullptr);
  std::fwrite(utf8, 1, static_cast<std::size_t>(bytes), stdout);
  std::fputc('\n', stdout);
  return TRUE;
}

struct Wanted {
  const wchar_t* text;
  HWND found;
};

BOOL CALLBACK findText(HWND control, LPARAM param) {
  auto* wanted = reinterpret_cast<Wanted*>(param);
  wchar_t text[512];
  if (::GetWindowTextW(control, text, static_cast<int>(std::size(text))) > 0 &&
      std::wstring_view(text) == wanted->text) {
    wanted->found = control;
    return FALSE;
  }
  return TRUE;
}

int clickButton(const wchar_t* title, const wchar_t* text) {
  const HWND window = ::FindWindowW(nullptr, title);
  if (window == nullptr) return 1;
  Wanted wanted{text, nullptr};
  ::EnumChildWindows(window, &findText, reinterpret_cast<LPARAM>(&wanted));
  if (wanted.found == nullptr) return 1;
  return ::PostMessageW(wanted.found, BM_CLICK, 0, 0) ? 0 : 1;
}

int printTexts(const wchar_t* title) {
  const HWND window = ::FindWindowW(nullptr, title);
  if (window == nullptr) return 1;
  ::EnumChildWindows(window, &printText, 0);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int lockRunKey() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                      WRITE_DAC, &key) != ERROR_SUCCESS)
    return 1;
  // Everyone may read; nobody may write.
  SECURITY_DESCRIPTOR descriptor;
  alignas(ACL) unsigned char buffer[256];
  auto* acl = reinterpret_cast<ACL*>(buffer);
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  bool ok = ::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                       &everyone) != 0 &&
            ::InitializeAcl(acl, sizeof(buffer), ACL_REVISION) != 0 &&
            ::AddAccessAllowedAce(acl, ACL_REVISION, KEY_READ, everyone) != 0 &&
            ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) != 0 &&
            ::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) != 0 &&
            ::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &descriptor) == ERROR_SUCCESS;
  if (everyone != nullptr) ::FreeSid(everyone);
  ::RegCloseKey(key);
  return ok ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  if (std::wstring_view(argv[1]) == L"texts" && argc == 3) return printTexts(argv[2]);
  if (std::wstring_view(argv[1]) == L"click" && argc == 4) return clickButton(argv[2], argv[3]);
  if (std::wstring_view(argv[1]) == L"lockrun") return lockRunKey();
  const HWND window = ::FindWindowW(kelvane::platform::windows::kTrayWindowClass, nullptr);
  if (window == nullptr) return 1;
  const std::wstring_view what = argv[1];
  if (what == L"remove") {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window;
    data.uID = kelvane::platform::windows::kTrayIconId;
    return ::Shell_NotifyIconW(NIM_DELETE, &data) ? 0 : 1;
  }
  if (what == L"announce") {
    const UINT created = ::RegisterWindowMessageW(L"TaskbarCreated");
    return ::PostMessageW(HWND_BROADCAST, created, 0, 0) ? 0 : 1;
  }
  if (what == L"rescale") {
    const bool ok = send(window, WM_SETTINGCHANGE, SPI_SETNONCLIENTMETRICS, 0) &&
                    send(window, WM_DISPLAYCHANGE, 32, MAKELPARAM(1280, 800));
    return ok ? 0 : 1;
  }
  if (what == L"close") return ::PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
  if (what == L"endsession" && argc == 4) return endSession(window, argv[2], argv[3]);
  return 2;
}
