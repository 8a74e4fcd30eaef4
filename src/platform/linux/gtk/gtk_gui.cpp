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

// The installed desktop entry's name: the desktop shows its icon and name.
constexpr char kDesktopEntry[] = "kelvane-overlay-connector";

// Straight to the desktop's notification service: libnotify would add a
// library for one call. Not waited for; without a service nothing shows.
void sendNotification(const std::string& icon, const std::string& title, const std::string& text) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  const std::string appName(kAppName);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopEntry));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  const gchar* const noActions[] = {nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susss^asa{sv}i)", appName.c_str(), 0U, icon.c_str(),
                                       title.c_str(), text.c_str(), noActions, &hints, -1),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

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

  void notify(std::string_view title, std::string_view text) override {
    thread_.post([this, title = std::string(title), text = std::string(text)] {
      sendNotification(tray_.iconAddress(), title, text);
    });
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
