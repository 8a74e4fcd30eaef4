// The plugin's entry point: GTK started on the main thread, and the GUI
// built on it.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "gtk_dialogs.h"
#include "gtk_thread.h"
#include "gtk_tray.h"
#include "platform/linux/gui_plugin.h"

namespace kelvane::gtk_plugin {

namespace {

class GtkGui final : public platform::linux_gui::Gui {
 public:
  GtkGui() : tray_(thread_) {}

  platform::Tray& tray() override { return tray_; }

  void alert(std::string_view title, std::string_view text) override {
    const std::string titleText(title);
    const std::string bodyText(text);
    if (thread_.call([&] { showAlert(thread_, titleText, bodyText); })) return;
    // The loop has ended: the message still reaches a reader.
    const std::string line = titleText + "\n" + bodyText + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

  bool confirm(std::string_view title, std::string_view text) override {
    const std::string titleText(title);
    const std::string bodyText(text);
    bool yes = false;
    thread_.call([&] { yes = showQuestion(thread_, titleText, bodyText); });
    return yes;
  }

  std::pair<std::string, bool> pickFolder(const std::string& current) override {
    std::pair<std::string, bool> chosen{"", false};
    thread_.call([&] { chosen = chooseFolder(thread_, current); });
    return chosen;
  }

 private:
  GtkThread thread_;
  GtkTray tray_;
};

void writeError(char* error, std::size_t size, const std::string& message) {
  if (size == 0) return;
  std::snprintf(error, size, "%s", message.c_str());
}

}  // namespace

}  // namespace kelvane::gtk_plugin

extern "C" __attribute__((visibility("default"))) kelvane::platform::linux_gui::Gui*
kelvane_gui_open(const char* abi, char* error, std::size_t errorSize) {
  using kelvane::gtk_plugin::writeError;
  const std::string own = kelvane::platform::linux_gui::abiTag();
  if (abi == nullptr || own != abi) {
    writeError(error, errorSize,
               "the desktop plugin does not match the program (plugin " + own + ", program " +
                   (abi == nullptr ? "unknown" : abi) + ")");
    return nullptr;
  }
  // GTK stays with the thread that started it: a second GUI (a start-up
  // message box after the tray exists) must come from that thread too.
  static const std::thread::id gtkThread = [] {
    // Without this GTK sets up Mesa's software OpenGL, tens of MiB for a
    // tray icon and two dialogs. The first call comes from the main thread
    // before the program starts any other thread, so changing the
    // environment is safe here, and only here.
    setenv("GDK_GL", "disable", 1);  // NOLINT(concurrency-mt-unsafe)
    return std::this_thread::get_id();
  }();
  if (std::this_thread::get_id() != gtkThread) {
    writeError(error, errorSize, "GTK runs on another thread");
    return nullptr;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    writeError(error, errorSize, "GTK cannot open the display");
    return nullptr;
  }
  return new kelvane::gtk_plugin::GtkGui();
}
