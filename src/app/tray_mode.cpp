#include "app/tray_mode.h"

#include <optional>

#include "app/application.h"
#include "app/settings.h"
#include "app/tray_icon.h"
#include "app/tray_ui.h"

namespace kelvane::app {

int runTray(std::unique_ptr<net::Listener> listener, front::OriginPolicy origins,
            std::shared_ptr<platform::Desktop> desktop) {
  const std::string path = settingsPath();
  const Settings loaded = loadSettings(path);

  // Events reach the menu only once it exists; the server starts after the
  // menu's owner is in place, so no event finds it half made.
  std::optional<TrayUI> ui;
  ApplicationOptions options;
  options.pick = [desktop](const std::string& current) { return desktop->pickFolder(current); };
  Application app(
      std::move(listener), loaded.SharedFolder, std::move(origins),
      [&ui](const Event& event) {
        if (const auto* change = std::get_if<relay::SessionChange>(&event)) {
          ui->update(change->active, change->obsAddress, change->origin);
        } else if (const auto* chosen = std::get_if<FolderChosen>(&event)) {
          ui->folderChosen(chosen->dir);
        }
      },
      std::move(options));
  ui.emplace(*desktop, app.share(), path, loaded, kTrayIcon);
  app.start();

  desktop->tray().run({.ready = [&ui] { ui->onTrayReady(); },
                       .clicked = [&ui](platform::MenuItem item) { ui->clicked(item); }});
  ui->shutdown();
  app.stop();
  return 0;
}

}  // namespace kelvane::app
