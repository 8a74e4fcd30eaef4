#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "platform/desktop.h"
#include "platform/linux/desktop_services.h"
#include "platform/linux/gui_loader.h"
#include "platform/platform.h"

namespace kelvane::platform {

namespace linux_gui {

#ifdef KELVANE_NO_TRAY
std::expected<std::unique_ptr<Gui>, std::string> openGui() {
  // Not even a plugin left by another build: this program was built without one.
  return std::unexpected(
      "this build has no tray; build it with -DKELVANE_TRAY=ON, which needs the GTK 3 and "
      "AppIndicator development files, to have one");
}
#else
namespace {

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

std::expected<std::unique_ptr<Gui>, std::string> openGui() {
  if (!hasDisplay())
    return std::unexpected("no display (neither DISPLAY nor WAYLAND_DISPLAY is set)");
  const auto executable = executablePath();
  if (!executable) return std::unexpected("the program's own path is unknown");
  const std::string plugin =
      (std::filesystem::path(*executable).parent_path() / kPluginFile).string();
  // The library is never closed: GTK registers types, threads and exit
  // handlers that do not survive unloading, and the plugin hooks a class of
  // the indicator library. A second open returns the same handle.
  void* library = ::dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return std::unexpected("cannot load the desktop plugin: " +
                           std::string(::dlerror()));  // NOLINT(concurrency-mt-unsafe)
  }
  const auto factory = reinterpret_cast<Factory>(::dlsym(library, kFactorySymbol));
  if (factory == nullptr) return std::unexpected(plugin + " has no " + kFactorySymbol);
  std::array<char, 512> error{};
  Gui* gui = factory(abiTag().c_str(), error.data(), error.size());
  if (gui == nullptr) return std::unexpected(std::string(error.data()));
  return std::unique_ptr<Gui>(gui);
}
#endif

}  // namespace linux_gui

namespace {

class LinuxDesktop final : public Desktop {
 public:
  explicit LinuxDesktop(std::unique_ptr<linux_gui::Gui> gui) : gui_(std::move(gui)) {}

  Tray& tray() override { return gui_->tray(); }
  void alert(std::string_view title, std::string_view text) override { gui_->alert(title, text); }
  bool confirm(std::string_view title, std::string_view text) override {
    return gui_->confirm(title, text);
  }
  std::pair<std::string, bool> pickFolder(const std::string& current) override {
    return gui_->pickFolder(current);
  }
  void notify(std::string_view title, std::string_view text) override { gui_->notify(title, text); }

  void openURL(const std::string& url) override { opener_.openURL(url); }
  void openFolder(const std::string& path) override { opener_.openFolder(path); }
  bool autostartEnabled() override { return linux_desktop::autostartEnabled(); }
  std::expected<void, std::string> setAutostart(bool on) override {
    return linux_desktop::setAutostart(on);
  }
  void removeLegacy() override { linux_desktop::removeLegacy(); }

 private:
  std::unique_ptr<linux_gui::Gui> gui_;
  linux_desktop::Opener opener_;
};

}  // namespace

std::expected<std::unique_ptr<Desktop>, std::string> openDesktop() {
  auto gui = linux_gui::openGui();
  if (!gui) return std::unexpected(std::move(gui.error()));
  return std::make_unique<LinuxDesktop>(std::move(*gui));
}

}  // namespace kelvane::platform
