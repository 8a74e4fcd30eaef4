#include "gtk_tray.h"

#include <string>
#include <utility>
#include <vector>

namespace kelvane::gtk_plugin {

namespace {

constexpr char kIndicatorId[] = "kelvane-overlay-connector";
// Shown until the program sets its own icon.
constexpr char kPlaceholderIcon[] = "application-x-executable";
constexpr char kTrayKey[] = "kelvane-tray";
constexpr char kIdKey[] = "kelvane-id";
constexpr int kSeparator = -1;
// A registration normally completes in well under 200 ms; a tray host that
// is still starting up (at login) can take seconds to answer.
constexpr guint kRegisterCheckMs = 5000;
constexpr int kIndicatorAttempts = 3;
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
// A panel started with the session can take seconds to take the icon; a
// desktop that shows none by then has no place for it.
constexpr guint kShownCheckMs = 10000;

struct FallbackHooks {
  GtkStatusIcon* (*fallback)(AppIndicator*);
  void (*unfallback)(AppIndicator*, GtkStatusIcon*);
};

// The indicator's class builds the XEmbed icon in a hook of its own; the
// tray wraps it once per process to give that icon the tooltip. The hooks
// stay installed: the plugin is never unloaded.
const FallbackHooks& originalHooks(FallbackHooks wrappers) {
  static const FallbackHooks original = [&] {
    auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
    const FallbackHooks saved{klass->fallback, klass->unfallback};
    klass->fallback = wrappers.fallback;
    klass->unfallback = wrappers.unfallback;
    return saved;
  }();
  return original;
}

std::string text(std::string_view view) {
  return std::string(view);
}

// The indicator hands a label to the desktop's tray as it is, and there a
// single "_" marks an access key and is not shown: a folder named
// "My_Profiles" would read "MyProfiles". Mnemonic labels with "_" doubled
// show every underscore, in GTK and in the tray alike.
std::string menuLabel(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (const char c : title) {
    if (c == '_') out.push_back('_');
    out.push_back(c);
  }
  return out;
}

}  // namespace

GtkTray::GtkTray(GtkThread& thread) : thread_(thread), menu_(gtk_menu_new()) {
  g_object_ref_sink(menu_);
  originalHooks({&GtkTray::fallback, &GtkTray::unfallback});
}

GtkTray::~GtkTray() {
  if (readySource_ != 0) g_source_remove(readySource_);
  if (registerCheck_ != 0) g_source_remove(registerCheck_);
  if (shownCheck_ != 0) g_source_remove(shownCheck_);
  if (watcherWatch_ != 0) g_bus_unwatch_name(watcherWatch_);
  if (hostQuery_ != nullptr) {
    g_cancellable_cancel(hostQuery_);
    g_object_unref(hostQuery_);
  }
  if (bus_ != nullptr) {
    if (hostSignal_ != 0) g_dbus_connection_signal_unsubscribe(bus_, hostSignal_);
    g_object_unref(bus_);
  }
  if (indicator_ != nullptr) {
    g_object_set_data(G_OBJECT(indicator_), kTrayKey, nullptr);
    g_object_unref(indicator_);
  }
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

void GtkTray::setIcon(std::span<const std::uint8_t> ico) {
  thread_.post([this, bytes = std::vector<std::uint8_t>(ico.begin(), ico.end())] {
    GdkPixbuf* image = decodeIcon(bytes);
    if (image == nullptr) return;
    const bool written = icons_.write(image);
    g_object_unref(image);
    if (!written || indicator_ == nullptr) return;
    app_indicator_set_icon_theme_path(indicator_, icons_.folder().c_str());
    app_indicator_set_icon_full(indicator_, icons_.name().c_str(), tooltip_.c_str());
  });
}

void GtkTray::setTooltip(std::string_view tooltip) {
  thread_.post([this, tooltip = text(tooltip)] {
    tooltip_ = tooltip;
    // StatusNotifier hosts show the title where others show a tooltip.
    if (indicator_ != nullptr) app_indicator_set_title(indicator_, tooltip_.c_str());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (statusIcon_ != nullptr) gtk_status_icon_set_tooltip_text(statusIcon_, tooltip_.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  });
}

platform::MenuItem GtkTray::addItem(std::string_view title, std::string_view tooltip) {
  return add(title, tooltip, false, false);
}

platform::MenuItem GtkTray::addCheckbox(std::string_view title, std::string_view tooltip,
                                        bool checked) {
  return add(title, tooltip, true, checked);
}

platform::MenuItem GtkTray::add(std::string_view title, std::string_view tooltip, bool checkbox,
                                bool checked) {
  // The id is known at once; the widget follows in order on the GTK thread.
  const int id = nextId_++;
  thread_.post([this, id, title = text(title), tooltip = text(tooltip), checkbox, checked] {
    Entry& entry = entries_[id];
    entry = Entry{.title = title, .tooltip = tooltip, .checkbox = checkbox, .checked = checked};
    rows_.push_back(id);
    appendWidget(id, entry);
  });
  return platform::MenuItem{id};
}

void GtkTray::addSeparator() {
  thread_.post([this] {
    rows_.push_back(kSeparator);
    appendSeparator();
  });
}

void GtkTray::appendWidget(int id, Entry& entry) {
  const std::string label = menuLabel(entry.title);
  entry.widget = entry.checkbox ? gtk_check_menu_item_new_with_mnemonic(label.c_str())
                                : gtk_menu_item_new_with_mnemonic(label.c_str());
  if (!entry.tooltip.empty()) gtk_widget_set_tooltip_text(entry.widget, entry.tooltip.c_str());
  if (entry.checkbox) {
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry.widget), entry.checked);
  }
  gtk_widget_set_sensitive(entry.widget, entry.enabled);
  g_object_set_data(G_OBJECT(entry.widget), kIdKey, GINT_TO_POINTER(id));
  entry.activateHandler =
      g_signal_connect(entry.widget, "activate", G_CALLBACK(&GtkTray::onActivate), this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry.widget);
  gtk_widget_show(entry.widget);
}

void GtkTray::appendSeparator() {
  GtkWidget* separator = gtk_separator_menu_item_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), separator);
  gtk_widget_show(separator);
}

void GtkTray::setTitle(platform::MenuItem item, std::string_view title) {
  thread_.post([this, item, title = text(title)] {
    if (Entry* entry = find(item)) {
      entry->title = title;
      gtk_menu_item_set_label(GTK_MENU_ITEM(entry->widget), menuLabel(title).c_str());
    }
  });
}

void GtkTray::setEnabled(platform::MenuItem item, bool enabled) {
  thread_.post([this, item, enabled] {
    if (Entry* entry = find(item)) {
      entry->enabled = enabled;
      gtk_widget_set_sensitive(entry->widget, enabled);
    }
  });
}

void GtkTray::setChecked(platform::MenuItem item, bool checked) {
  thread_.post([this, item, checked] {
    Entry* entry = find(item);
    if (entry == nullptr || !entry->checkbox) return;
    entry->checked = checked;
    showChecked(*entry);
  });
}

void GtkTray::run(platform::TrayCallbacks callbacks) {
  callbacks_ = std::move(callbacks);
  thread_.run([this] {
    watchHost();
    createIndicator();
    readySource_ = g_idle_add(&GtkTray::onReady, this);
    shownCheck_ = g_timeout_add(kShownCheckMs, &GtkTray::checkShown, this);
  });
}

std::string GtkTray::iconAddress() const {
  if (icons_.name().empty()) return {};
  const std::string path = icons_.folder() + "/" + icons_.name() + ".png";
  gchar* address = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = address != nullptr ? address : "";
  g_free(address);
  return out;
}

// The indicator keeps to itself whether a host shows it: it registers with
// the watcher whether or not any panel listens there. The watcher tells.
void GtkTray::watchHost() {
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_ == nullptr) return;  // no host then; an XEmbed tray may still show the icon
  hostSignal_ = g_dbus_connection_signal_subscribe(
      bus_, nullptr, kWatcherName, "StatusNotifierHostRegistered", kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &GtkTray::onHostRegistered, this, nullptr);
  watcherWatch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                 &GtkTray::onWatcherAppeared,
                                                 &GtkTray::onWatcherVanished, this, nullptr);
}

void GtkTray::onWatcherAppeared(GDBusConnection* bus, const gchar*, const gchar* owner,
                                gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  if (tray->hostQuery_ != nullptr) {
    g_cancellable_cancel(tray->hostQuery_);
    g_object_unref(tray->hostQuery_);
  }
  tray->hostQuery_ = g_cancellable_new();
  g_dbus_connection_call(bus, owner, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, tray->hostQuery_,
                         &GtkTray::onHostProperty, self);
}

void GtkTray::onWatcherVanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  if (tray->hostQuery_ != nullptr) g_cancellable_cancel(tray->hostQuery_);
  tray->host_ = false;
}

void GtkTray::onHostRegistered(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar*, GVariant*, gpointer self) {
  static_cast<GtkTray*>(self)->host_ = true;
}

void GtkTray::onHostProperty(GObject* bus, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply == nullptr) {
    // Cancelled: the tray may be gone. Otherwise a watcher that does not
    // answer counts as one without a host.
    g_error_free(error);
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value)) {
    static_cast<GtkTray*>(self)->host_ = true;
  }
  g_variant_unref(value);
  g_variant_unref(reply);
}

bool GtkTray::shown() const {
  if (host_) return true;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return statusIcon_ != nullptr && gtk_status_icon_is_embedded(statusIcon_);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

gboolean GtkTray::checkShown(gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  tray->shownCheck_ = 0;
  if (!tray->shown() && tray->callbacks_.unseen) tray->callbacks_.unseen();
  return G_SOURCE_REMOVE;
}

void GtkTray::quit() {
  thread_.quit();
}

void GtkTray::createIndicator() {
  const bool hasIcon = !icons_.name().empty();
  // A replacement gets an id of its own: the one it replaces may never go
  // away (see checkRegistered), and its bus paths are taken.
  std::string id = kIndicatorId;
  if (attempt_ > 0) id.append("-").append(std::to_string(attempt_));
  indicator_ = app_indicator_new_with_path(
      id.c_str(), hasIcon ? icons_.name().c_str() : kPlaceholderIcon,
      APP_INDICATOR_CATEGORY_APPLICATION_STATUS, hasIcon ? icons_.folder().c_str() : nullptr);
  g_object_set_data(G_OBJECT(indicator_), kTrayKey, this);
  app_indicator_set_title(indicator_, tooltip_.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  registered_ = false;
  g_signal_connect(indicator_, "connection-changed", G_CALLBACK(&GtkTray::onConnectionChanged),
                   this);
  registerCheck_ = g_timeout_add(kRegisterCheckMs, &GtkTray::checkRegistered, this);
}

void GtkTray::onConnectionChanged(AppIndicator*, gboolean connected, gpointer self) {
  if (connected) static_cast<GtkTray*>(self)->registered_ = true;
}

gboolean GtkTray::checkRegistered(gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  tray->registerCheck_ = 0;
  if (tray->registered_ || tray->statusIcon_ != nullptr || tray->attempt_ == kIndicatorAttempts) {
    return G_SOURCE_REMOVE;
  }
  // The indicator watches for the tray host's name and asks it to show the
  // icon when the name appears; when that comes before its own bus
  // connection, the request fails and is never made again, and the user
  // gets neither the icon nor the fallback (a few starts in a hundred).
  // A fresh indicator with a fresh menu asks again.
  tray->replaceIndicator();
  return G_SOURCE_REMOVE;
}

void GtkTray::replaceIndicator() {
  g_signal_handlers_disconnect_by_data(indicator_, this);
  // Should it still get through to the host after all, a passive item is
  // not shown.
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  g_object_set_data(G_OBJECT(indicator_), kTrayKey, nullptr);
  g_object_unref(indicator_);
  indicator_ = nullptr;
  // The old menu stays with the old indicator, which may keep it exported.
  for (auto& [id, entry] : entries_)
    g_signal_handler_disconnect(entry.widget, entry.activateHandler);
  g_object_unref(menu_);
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (const int id : rows_) {
    if (id == kSeparator) {
      appendSeparator();
    } else {
      appendWidget(id, entries_[id]);
    }
  }
  ++attempt_;
  createIndicator();
}

gboolean GtkTray::onReady(gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  tray->readySource_ = 0;
  if (tray->callbacks_.ready) tray->callbacks_.ready();
  return G_SOURCE_REMOVE;
}

void GtkTray::onActivate(GtkMenuItem* widget, gpointer self) {
  static_cast<GtkTray*>(self)->activated(
      GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), kIdKey)));
}

void GtkTray::activated(int id) {
  Entry* entry = find(platform::MenuItem{id});
  if (entry == nullptr) return;
  // The check item's own handler has flipped the tick already (also for a
  // click arriving over dbusmenu); the program decides with setChecked.
  if (entry->checkbox) showChecked(*entry);
  if (!gtk_widget_get_sensitive(entry->widget)) return;
  if (callbacks_.clicked) callbacks_.clicked(platform::MenuItem{id});
}

void GtkTray::showChecked(Entry& entry) {
  auto* check = GTK_CHECK_MENU_ITEM(entry.widget);
  if (gtk_check_menu_item_get_active(check) == static_cast<gboolean>(entry.checked)) return;
  // Setting the tick activates the item again: not a click.
  g_signal_handler_block(entry.widget, entry.activateHandler);
  gtk_check_menu_item_set_active(check, entry.checked);
  g_signal_handler_unblock(entry.widget, entry.activateHandler);
}

GtkTray::Entry* GtkTray::find(platform::MenuItem item) {
  const auto found = entries_.find(item.id);
  return found == entries_.end() ? nullptr : &found->second;
}

GtkStatusIcon* GtkTray::fallback(AppIndicator* indicator) {
  GtkStatusIcon* icon = originalHooks({}).fallback(indicator);
  auto* tray = static_cast<GtkTray*>(g_object_get_data(G_OBJECT(indicator), kTrayKey));
  if (tray != nullptr && icon != nullptr) {
    tray->statusIcon_ = icon;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_tooltip_text(icon, tray->tooltip_.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  return icon;
}

void GtkTray::unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  auto* tray = static_cast<GtkTray*>(g_object_get_data(G_OBJECT(indicator), kTrayKey));
  if (tray != nullptr && tray->statusIcon_ == icon) tray->statusIcon_ = nullptr;
  originalHooks({}).unfallback(indicator, icon);
}

}  // namespace kelvane::gtk_plugin
