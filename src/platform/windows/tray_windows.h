// The tray icon on Windows: a notification-area icon owned by a hidden
// window on the main thread, with a popup menu kept in step with the
// program's items. The window's class is known to the uninstaller, which
// asks a running copy to quit by closing it.
#pragma once

#include <atomic>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"
#include "platform/windows/win32.h"

// clang-format off
#include <shellapi.h>
// clang-format on

namespace kelvane::platform::windows {

inline constexpr wchar_t kTrayWindowClass[] = L"KelvaneOverlayConnectorTray";
// The icon's number among the window's icons.
inline constexpr UINT kTrayIconId = 1;
// WM_CLOSE's wParam when the installer or the uninstaller closes the window,
// so that the log can tell who ended the program (installer/*.nsi sends
// them; any other value is another program's request).
inline constexpr WPARAM kCloseForSetup = 0x4B565355;
inline constexpr WPARAM kCloseForUninstall = 0x4B56554E;

// How much of `text` a tooltip of `room` characters shows: all of it, or
// cut there, never between the halves of a surrogate pair.
std::size_t tooltipLength(std::wstring_view text, std::size_t room);

class WindowsTray final : public Tray {
 public:
  // On the main thread, which later calls run(). `ended` runs on that
  // thread once the loop has ended, before run() returns.
  static std::expected<std::unique_ptr<WindowsTray>, std::string> create(
      std::function<void()> ended);
  ~WindowsTray() override;
  WindowsTray(const WindowsTray&) = delete;
  WindowsTray& operator=(const WindowsTray&) = delete;

  void setIcon(std::span<const std::uint8_t> ico) override;
  void setTooltip(std::string_view text) override;
  MenuItem addItem(std::string_view title, std::string_view tooltip) override;
  MenuItem addCheckbox(std::string_view title, std::string_view tooltip, bool checked) override;
  void addSeparator() override;
  void setTitle(MenuItem item, std::string_view title) override;
  void setEnabled(MenuItem item, bool enabled) override;
  void setChecked(MenuItem item, bool checked) override;
  void run(TrayCallbacks callbacks) override;
  void quit() override;

  // A notification from the icon (a balloon, or a toast on Windows 10 and
  // later); dropped while the icon is not shown. Any thread.
  void notify(std::string_view title, std::string_view text);

 private:
  explicit WindowsTray(std::function<void()> ended);

  MenuItem append(std::string_view title, std::string_view tooltip, bool checkbox, bool checked);
  // Runs `task` on the window's thread, after the tasks posted before it.
  void post(std::function<void()> task);
  void runPosted();
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);

  // The window's thread only from here on.
  void addIcon();
  void updateIcon();
  // Makes the icon again when the notification area's icon size changed
  // (a new display scale); true when it did.
  bool resizeIcon();
  void reportEnd();
  void showMenu(WPARAM anchor);
  NOTIFYICONDATAW iconData(UINT flags) const;

  std::function<void()> ended_;
  HWND window_ = nullptr;
  UINT taskbarCreated_ = 0;
  std::atomic<int> nextId_{0};
  std::atomic<bool> quitting_{false};

  std::mutex mu_;
  std::deque<std::function<void()>> posted_;

  TrayCallbacks callbacks_;
  HMENU menu_ = nullptr;
  HICON icon_ = nullptr;
  std::vector<std::uint8_t> iconBytes_;
  int iconSize_ = 0;
  TrayEnd end_ = TrayEnd::quit;
  bool endReported_ = false;
  std::wstring tooltip_;
  bool running_ = false;
  bool iconShown_ = false;
  bool readyCalled_ = false;
};

}  // namespace kelvane::platform::windows
