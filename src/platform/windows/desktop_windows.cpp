#include "platform/desktop.h"

#include <thread>
#include <utility>

#include "platform/platform.h"
#include "platform/windows/desktop_services.h"
#include "platform/windows/folder_dialog.h"
#include "platform/windows/modal_gate.h"
#include "platform/windows/tray_windows.h"
#include "platform/windows/wide.h"
#include "platform/windows/win32.h"

namespace kelvane::platform {

namespace {

using windows::ModalGate;
using windows::WindowsTray;

// A window station without WSF_VISIBLE (a service's) has no desktop that a
// user could see.
bool interactiveSession() {
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  if (!::GetUserObjectInformationW(::GetProcessWindowStation(), UOI_FLAGS, &flags, sizeof(flags),
                                   &needed))
    return true;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

class WindowsDesktop final : public Desktop {
 public:
  explicit WindowsDesktop(std::unique_ptr<ModalGate> gate) : gate_(std::move(gate)) {}
  void attach(std::unique_ptr<WindowsTray> tray) { tray_ = std::move(tray); }

  Tray& tray() override { return *tray_; }

  void alert(std::string_view title, std::string_view text) override {
    if (const auto pass = gate_->enter()) platform::alert(title, text);
  }

  bool confirm(std::string_view title, std::string_view text) override {
    const auto pass = gate_->enter();
    if (!pass) return false;
    const std::wstring wideTitle = windows::toWideLossy(title);
    const std::wstring wideText = windows::toWideLossy(text);
    // OK and Cancel rather than Yes and No: a box without Cancel ignores
    // WM_CLOSE, with which the gate closes what is open when the loop ends.
    constexpr UINT kStyle = MB_OKCANCEL | MB_ICONWARNING | MB_SETFOREGROUND | MB_TOPMOST;
    return ::MessageBoxW(nullptr, wideText.c_str(), wideTitle.c_str(), kStyle) == IDOK;
  }

  std::pair<std::string, bool> pickFolder(const std::string& current) override {
    // A thread of its own: the dialog needs a single-threaded apartment,
    // which the caller's thread may not be, or may not be allowed to become.
    std::pair<std::string, bool> chosen{"", false};
    std::thread dialog([&] {
      if (const auto pass = gate_->enter()) chosen = windows::pickFolderHere(current);
    });
    dialog.join();
    return chosen;
  }

  void notify(std::string_view title, std::string_view text) override {
    tray_->notify(title, text);
  }

  void openURL(const std::string& url) override { windows::openURL(url); }
  void openFolder(const std::string& path) override { windows::openFolder(path); }

  bool autostartEnabled() override { return windows::startValueSet(windows::kAutostartValue); }
  std::expected<void, std::string> setAutostart(bool on) override {
    if (!on) return windows::deleteStartValue(windows::kAutostartValue);
    const auto program = executablePath();
    if (!program) return std::unexpected(std::string("The program's own path is unknown"));
    return windows::writeStartValue(windows::kAutostartValue, *program);
  }
  void removeLegacy() override { windows::removeLegacy(); }

 private:
  std::unique_ptr<ModalGate> gate_;
  std::unique_ptr<WindowsTray> tray_;
};

}  // namespace

std::expected<std::unique_ptr<Desktop>, std::string> openDesktop() {
  if (!interactiveSession()) return std::unexpected(std::string("no interactive desktop"));
  auto gate = std::make_unique<ModalGate>();
  // Once the loop has ended, open boxes and dialogs are closed so that the
  // program never waits for an answer.
  auto tray = WindowsTray::create([gate = gate.get()] { gate->closeAll(); });
  if (!tray) return std::unexpected(std::move(tray.error()));
  auto desktop = std::make_unique<WindowsDesktop>(std::move(gate));
  desktop->attach(std::move(*tray));
  return desktop;
}

}  // namespace kelvane::platform
