// The tray icon as an AppIndicator (StatusNotifierItem with its menu
// exported over dbusmenu); without a StatusNotifier host the indicator
// falls back to an XEmbed status icon by itself. Whether either is shown is
// watched, so that a desktop with no place for the icon can be reported.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "gtk_thread.h"
#include "icon_files.h"
#include "platform/desktop.h"

namespace kelvane::gtk_plugin {

class GtkTray final : public platform::Tray {
 public:
  // On the GTK thread.
  explicit GtkTray(GtkThread& thread);
  ~GtkTray() override;
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  void setIcon(std::span<const std::uint8_t> ico) override;
  void setTooltip(std::string_view text) override;
  platform::MenuItem addItem(std::string_view title, std::string_view tooltip) override;
  platform::MenuItem addCheckbox(std::string_view title, std::string_view tooltip,
                                 bool checked) override;
  void addSeparator() override;
  void setTitle(platform::MenuItem item, std::string_view title) override;
  void setEnabled(platform::MenuItem item, bool enabled) override;
  void setChecked(platform::MenuItem item, bool checked) override;
  void run(platform::TrayCallbacks callbacks) override;
  void quit() override;

  // The icon's file as a file:// address, "" before it has one. GTK thread.
  std::string iconAddress() const;

 private:
  // What an item shows, kept so that the menu can be built again.
  struct Entry {
    std::string title;
    std::string tooltip;
    bool checkbox = false;
    bool checked = false;
    bool enabled = true;
    GtkWidget* widget = nullptr;
    gulong activateHandler = 0;
  };

  // GTK thread only from here on.
  platform::MenuItem add(std::string_view title, std::string_view tooltip, bool checkbox,
                         bool checked);
  void createIndicator();
  void replaceIndicator();
  void appendWidget(int id, Entry& entry);
  void appendSeparator();
  void activated(int id);
  void showChecked(Entry& entry);
  Entry* find(platform::MenuItem item);
  static void onActivate(GtkMenuItem* widget, gpointer self);
  static gboolean onReady(gpointer self);
  static void onConnectionChanged(AppIndicator* indicator, gboolean connected, gpointer self);
  static gboolean checkRegistered(gpointer self);
  void watchHost();
  static void onWatcherAppeared(GDBusConnection* bus, const gchar* name, const gchar* owner,
                                gpointer self);
  static void onWatcherVanished(GDBusConnection* bus, const gchar* name, gpointer self);
  static void onHostRegistered(GDBusConnection* bus, const gchar* sender, const gchar* path,
                               const gchar* interface, const gchar* signal, GVariant* parameters,
                               gpointer self);
  static void onHostProperty(GObject* bus, GAsyncResult* result, gpointer self);
  static gboolean checkShown(gpointer self);
  bool shown() const;
  static GtkStatusIcon* fallback(AppIndicator* indicator);
  static void unfallback(AppIndicator* indicator, GtkStatusIcon* icon);

  GtkThread& thread_;
  std::atomic<int> nextId_{0};
  platform::TrayCallbacks callbacks_;
  GtkWidget* menu_;
  std::map<int, Entry> entries_;
  std::vector<int> rows_;  // item ids in menu order, separators as -1
  AppIndicator* indicator_ = nullptr;
  GtkStatusIcon* statusIcon_ = nullptr;
  guint readySource_ = 0;
  guint registerCheck_ = 0;
  int attempt_ = 0;  // indicators replaced so far
  bool registered_ = false;
  // The StatusNotifier watcher on the session bus, and whether a host (a
  // panel that shows items) has registered with it.
  guint watcherWatch_ = 0;
  guint hostSignal_ = 0;
  GDBusConnection* bus_ = nullptr;
  GCancellable* hostQuery_ = nullptr;
  bool host_ = false;
  guint shownCheck_ = 0;
  std::string tooltip_;
  IconFiles icons_;
};

}  // namespace kelvane::gtk_plugin
