#include "app/tray_mode.h"

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/application.h"
#include "app/log.h"
#include "app/log_file.h"
#include "app/settings.h"
#include "app/tray_icon.h"
#include "app/tray_ui.h"
#include "platform/desktop.h"
#include "platform/files.h"

namespace kelvane::app {

std::string trayLogPath() {
  const std::string settings = settingsPath();
  return settings.empty() ? std::string()
                          : platform::joinPath(platform::parentDir(settings), "connector.log");
}

void logStartFailure(std::string_view line) {
  LogFile(trayLogPath()).write(line);  // on disk once the log is gone
}

int runTray(std::unique_ptr<net::Listener> listener, front::OriginPolicy origins,
            platform::Desktop& desktop, platform::EndRequests& ends) {
  const std::string path = settingsPath();
  const Settings loaded = loadSettings(path);
  // No console here: what the headless mode logs goes to a file instead.
  LogFile log(trayLogPath());
  log.write(startLine(loaded.SharedFolder));

  // Events reach the menu only once it exists; the server starts after the
  // menu's owner is in place (it is the share's folder chooser too), so no
  // event or panel finds it half made.
  std::optional<TrayUI> ui;
  Application app(std::move(listener), loaded.SharedFolder, std::move(origins),
                  [&ui, &log](const Event& event) {
                    if (const auto* change = std::get_if<relay::SessionChange>(&event)) {
                      log.write(sessionLine(change->active, change->obsAddress, change->origin));
                      ui->update(change->active, change->obsAddress, change->origin);
                    } else if (const auto* ended = std::get_if<ServingEnded>(&event)) {
                      log.write(ended->error.message);
                    } else if (const auto* watch = std::get_if<WatchFailed>(&event)) {
                      log.write(watchLine(watch->why));
                    }
                  });
  ui.emplace(desktop, app.share(), path, loaded, kTrayIcon,
             [&log](std::string_view line) { log.write(line); });
  app.start();

  platform::TrayEnd why = platform::TrayEnd::quit;
  // A request from outside (a signal at log out on Linux) ends the tray's
  // loop as Quit does, and the log tells which it was.
  std::optional<platform::EndCause> requested;
  std::jthread endWatch([&ends, &requested, &desktop] {
    requested = ends.wait();
    if (requested) desktop.tray().quit();
  });
  desktop.tray().run({.ready = [&ui] { ui->onTrayReady(); },
                      .clicked = [&ui](platform::MenuItem item) { (void)ui->clicked(item); },
                      .unseen = [&ui] { ui->trayUnseen(); },
                      .ending =
                          [&](platform::TrayEnd end) {
                            why = end;
                            if (end != platform::TrayEnd::sessionEnd) return;
                            // The system may end the process once this
                            // returns: connections are closed and the log is
                            // on disk before.
                            app.stop();
                            log.write(stopLine(end));
                            log.flush();
                          }});
  ends.cancel();
  endWatch.join();
  // The dialogs end with the desktop's loop; none opens after this.
  ui->shutdown();
  app.stop();
  if (requested) {
    log.write(stopLine(*requested));
  } else if (why != platform::TrayEnd::sessionEnd) {
    log.write(stopLine(why));
  }
  return 0;
}

}  // namespace kelvane::app
