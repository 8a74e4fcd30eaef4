#include "platform/windows/tray_windows.h"

#include <algorithm>
#include <utility>

#include "platform/windows/icon_windows.h"
#include "platform/windows/wide.h"

// clang-format off
#include <windowsx.h>
// clang-format on

namespace kelvane::platform::windows {

namespace {

constexpr UINT kRunPosted = WM_APP + 1;
constexpr UINT kIconEvent = WM_APP + 2;
// Menu commands are item ids shifted by one: 0 means no choice.
constexpr UINT kFirstCommand = 1;
// Until a notification area takes the icon (Explorer still starting at
// login), it is offered again this often, and on TaskbarCreated.
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryMs = 2000;

// The size of the notification area's icons at the scale of the taskbar's
// monitor. A program aware of each monitor's scale gets, from
// GetSystemMetrics, the size at the scale the session started with; the
// functions that know better came with Windows 10 1607.
int trayIconSize() {
  using MetricsForDpi = int(WINAPI*)(int, UINT);
  using DpiForWindow = UINT(WINAPI*)(HWND);
  const HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  const auto metrics = reinterpret_cast<MetricsForDpi>(
      reinterpret_cast<void (*)()>(::GetProcAddress(user32, "GetSystemMetricsForDpi")));
  const auto dpiFor = reinterpret_cast<DpiForWindow>(
      reinterpret_cast<void (*)()>(::GetProcAddress(user32, "GetDpiForWindow")));
  const HWND taskbar = ::FindWindowW(L"Shell_TrayWnd", nullptr);
  if (metrics != nullptr && dpiFor != nullptr && taskbar != nullptr) {
    if (const UINT dpi = dpiFor(taskbar); dpi != 0) return metrics(SM_CXSMICON, dpi);
  }
  return ::GetSystemMetrics(SM_CXSMICON);
}

TrayEnd closedBy(WPARAM tag) {
  if (tag == kCloseForSetup) return TrayEnd::closedBySetup;
  if (tag == kCloseForUninstall) return TrayEnd::closedByUninstall;
  return TrayEnd::closedByOther;
}

UINT commandOf(MenuItem item) {
  return static_cast<UINT>(item.id) + kFirstCommand;
}

// A menu shows '&' as an underline under the next character; a title is
// shown as written.
std::wstring menuText(std::string_view title) {
  std::wstring out;
  for (const wchar_t c : toWideLossy(title)) {
    if (c == L'&') out.push_back(L'&');
    // A tab would split the title into a right-aligned column.
    out.push_back(c == L'\t' ? L' ' : c);
  }
  return out;
}

void setMenuText(HMENU menu, UINT command, const std::wstring& text) {
  MENUITEMINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = MIIM_STRING;
  info.dwTypeData =
      const_cast<wchar_t*>(text.c_str());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  ::SetMenuItemInfoW(menu, command, FALSE, &info);
}

}  // namespace

std::size_t tooltipLength(std::wstring_view text, std::size_t room) {
  if (text.size() <= room) return text.size();
  return room > 0 && IS_HIGH_SURROGATE(text[room - 1]) ? room - 1 : room;
}

std::expected<std::unique_ptr<WindowsTray>, std::string> WindowsTray::create(
    std::function<void()> ended) {
  std::unique_ptr<WindowsTray> tray(new WindowsTray(std::move(ended)));
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = &WindowsTray::windowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kTrayWindowClass;
  if (::RegisterClassExW(&windowClass) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return std::unexpected("cannot register the tray's window class: " +
                           systemMessage(::GetLastError()));
  // A top-level window, never shown: a message-only window would hear
  // neither TaskbarCreated nor the uninstaller's request to close.
  ::SetLastError(0);
  tray->window_ =
      ::CreateWindowExW(0, kTrayWindowClass, L"Kelvane Overlay Connector", WS_OVERLAPPED, 0, 0, 0,
                        0, nullptr, nullptr, instance, tray.get());
  if (tray->window_ == nullptr) {
    const DWORD code = ::GetLastError();
    return std::unexpected(code == 0 ? std::string("no desktop to show a window on")
                                     : "cannot create the tray's window: " + systemMessage(code));
  }
  tray->menu_ = ::CreatePopupMenu();
  if (tray->menu_ == nullptr)
    return std::unexpected("cannot create the tray's menu: " + systemMessage(::GetLastError()));
  tray->taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  // An elevated copy would otherwise never hear from a restarted Explorer.
  ::ChangeWindowMessageFilterEx(tray->window_, tray->taskbarCreated_, MSGFLT_ALLOW, nullptr);
  return tray;
}

WindowsTray::WindowsTray(std::function<void()> ended) : ended_(std::move(ended)) {}

WindowsTray::~WindowsTray() {
  if (window_ != nullptr) {
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    ::DestroyWindow(window_);
  }
  if (menu_ != nullptr) ::DestroyMenu(menu_);
  if (icon_ != nullptr) ::DestroyIcon(icon_);
}

void WindowsTray::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(task));
  }
  ::PostMessageW(window_, kRunPosted, 0, 0);
}

void WindowsTray::runPosted() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (posted_.empty()) return;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
  }
}

void WindowsTray::setIcon(std::span<const std::uint8_t> ico) {
  post([this, bytes = std::vector<std::uint8_t>(ico.begin(), ico.end())]() mutable {
    iconBytes_ = std::move(bytes);
    iconSize_ = 0;
    if (resizeIcon()) updateIcon();
  });
}

void WindowsTray::setTooltip(std::string_view text) {
  post([this, text = toWideLossy(text)] {
    tooltip_ = text;
    updateIcon();
  });
}

MenuItem WindowsTray::addItem(std::string_view title, std::string_view tooltip) {
  return append(title, tooltip, false, false);
}

MenuItem WindowsTray::addCheckbox(std::string_view title, std::string_view tooltip, bool checked) {
  return append(title, tooltip, true, checked);
}

// Windows menus have no tooltips of their own: the tooltip is not shown.
MenuItem WindowsTray::append(std::string_view title, std::string_view, bool checkbox,
                             bool checked) {
  const MenuItem item{nextId_++};
  post([this, item, text = menuText(title), checkbox, checked] {
    UINT flags = MF_STRING;
    if (checkbox && checked) flags |= MF_CHECKED;
    ::AppendMenuW(menu_, flags, commandOf(item), text.c_str());
  });
  return item;
}

void WindowsTray::addSeparator() {
  post([this] { ::AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr); });
}

void WindowsTray::setTitle(MenuItem item, std::string_view title) {
  post([this, item, text = menuText(title)] { setMenuText(menu_, commandOf(item), text); });
}

void WindowsTray::setEnabled(MenuItem item, bool enabled) {
  post([this, item, enabled] {
    ::EnableMenuItem(menu_, commandOf(item), MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
  });
}

void WindowsTray::setChecked(MenuItem item, bool checked) {
  post([this, item, checked] {
    ::CheckMenuItem(menu_, commandOf(item), MF_BYCOMMAND | (checked ? MF_CHECKED : MF_UNCHECKED));
  });
}

void WindowsTray::run(TrayCallbacks callbacks) {
  callbacks_ = std::move(callbacks);
  running_ = true;
  if (!quitting_) {
    addIcon();
    MSG message;
    while (!quitting_ && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  running_ = false;
  reportEnd();
  ::KillTimer(window_, kRetryTimer);
  if (iconShown_) {
    NOTIFYICONDATAW data = iconData(0);
    ::Shell_NotifyIconW(NIM_DELETE, &data);
    iconShown_ = false;
  }
  if (ended_) ended_();
}

void WindowsTray::quit() {
  if (quitting_.exchange(true)) return;
  // Wakes the loop; a menu that is open closes first.
  ::PostMessageW(window_, WM_CLOSE, 0, 0);
}

void WindowsTray::notify(std::string_view title, std::string_view text) {
  post([this, title = toWideLossy(title), text = toWideLossy(text)] {
    if (!iconShown_) return;
    NOTIFYICONDATAW data = iconData(NIF_INFO);
    std::copy_n(title.begin(), tooltipLength(title, std::size(data.szInfoTitle) - 1),
                data.szInfoTitle);
    std::copy_n(text.begin(), tooltipLength(text, std::size(data.szInfo) - 1), data.szInfo);
    data.dwInfoFlags = NIIF_INFO;
    ::Shell_NotifyIconW(NIM_MODIFY, &data);
  });
}

NOTIFYICONDATAW WindowsTray::iconData(UINT flags) const {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window_;
  data.uID = kTrayIconId;
  data.uFlags = flags;
  data.uCallbackMessage = kIconEvent;
  data.hIcon = icon_;
  // The notification area holds 127 characters and the terminating NUL.
  std::copy_n(tooltip_.begin(), tooltipLength(tooltip_, std::size(data.szTip) - 1), data.szTip);
  return data;
}

void WindowsTray::addIcon() {
  // The standard tooltip must be asked for under version 4.
  NOTIFYICONDATAW data = iconData(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
  if (!::Shell_NotifyIconW(NIM_ADD, &data)) {
    // Left over from a copy of the same window that ended without removing
    // it (Explorer keeps such icons until the mouse passes over them).
    NOTIFYICONDATAW stale = iconData(0);
    ::Shell_NotifyIconW(NIM_DELETE, &stale);
    if (!::Shell_NotifyIconW(NIM_ADD, &data)) {
      ::SetTimer(window_, kRetryTimer, kRetryMs, nullptr);
      return;
    }
  }
  ::KillTimer(window_, kRetryTimer);
  // Version 4: left and right clicks and the keyboard arrive as NIN_SELECT,
  // NIN_KEYSELECT and WM_CONTEXTMENU, with the icon's position.
  data.uVersion = NOTIFYICON_VERSION_4;
  ::Shell_NotifyIconW(NIM_SETVERSION, &data);
  iconShown_ = true;
  if (!readyCalled_) {
    readyCalled_ = true;
    if (callbacks_.ready) callbacks_.ready();
  }
}

bool WindowsTray::resizeIcon() {
  const int size = trayIconSize();
  if (iconBytes_.empty() || size == iconSize_) return false;
  const HICON icon = makeIcon(iconBytes_, size);
  if (icon == nullptr) return false;
  if (icon_ != nullptr) ::DestroyIcon(icon_);
  icon_ = icon;
  iconSize_ = size;
  return true;
}

void WindowsTray::reportEnd() {
  if (endReported_) return;
  endReported_ = true;
  if (callbacks_.ending) callbacks_.ending(end_);
}

void WindowsTray::updateIcon() {
  if (!iconShown_) return;
  NOTIFYICONDATAW data = iconData(NIF_ICON | NIF_TIP | NIF_SHOWTIP);
  ::Shell_NotifyIconW(NIM_MODIFY, &data);
}

void WindowsTray::showMenu(WPARAM anchor) {
  POINT at{GET_X_LPARAM(anchor), GET_Y_LPARAM(anchor)};
  // Version 4 gives the icon's position; where it cannot (Wine), the
  // pointer's is the place.
  if (at.x == 0 && at.y == 0) ::GetCursorPos(&at);
  // Without the foreground the menu would stay open when the user clicks
  // elsewhere.
  ::SetForegroundWindow(window_);
  UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON;
  flags |= ::GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  const auto command = static_cast<UINT>(
      ::TrackPopupMenuEx(menu_, flags | TPM_BOTTOMALIGN, at.x, at.y, window_, nullptr));
  ::PostMessageW(window_, WM_NULL, 0, 0);
  if (command >= kFirstCommand && !quitting_ && callbacks_.clicked)
    callbacks_.clicked(MenuItem{static_cast<int>(command - kFirstCommand)});
}

LRESULT CALLBACK WindowsTray::windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    auto* self = static_cast<WindowsTray*>(create->lpCreateParams);
    self->window_ = window;
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* tray = reinterpret_cast<WindowsTray*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (tray == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
  return tray->handle(message, wparam, lparam);
}

LRESULT WindowsTray::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kRunPosted:
      runPosted();
      return 0;
    case kIconEvent:
      switch (LOWORD(lparam)) {
        case NIN_SELECT:
        case NIN_KEYSELECT:
        case WM_CONTEXTMENU:
          if (running_ && !quitting_) showMenu(wparam);
          break;
        default:
          break;
      }
      return 0;
    case WM_TIMER:
      if (wparam == kRetryTimer && running_) addIcon();
      return 0;
    case WM_CLOSE:
      // From quit(), or from outside (the installer, the uninstaller): the
      // program ends the way Quit ends it.
      if (!quitting_.exchange(true)) end_ = closedBy(wparam);
      ::EndMenu();
      ::PostQuitMessage(0);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The process may be ended as soon as this returns: the program
      // finishes here what it does on Quit.
      if (wparam != FALSE && running_) {
        quitting_ = true;
        end_ = TrayEnd::sessionEnd;
        reportEnd();
        ::EndMenu();
        ::PostQuitMessage(0);
      }
      return 0;
    case WM_DISPLAYCHANGE:
    case WM_SETTINGCHANGE:
      // A hidden window hears no WM_DPICHANGED: a new display scale shows
      // as these.
      if (resizeIcon()) updateIcon();
      break;
    default:
      break;
  }
  if (message == taskbarCreated_ && taskbarCreated_ != 0 && running_) {
    // Explorer restarted and forgot every icon, perhaps at another scale.
    iconShown_ = false;
    resizeIcon();
    addIcon();
    return 0;
  }
  return ::DefWindowProcW(window_, message, wparam, lparam);
}

}  // namespace kelvane::platform::windows
