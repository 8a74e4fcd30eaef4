#include "app/headless.h"

#include "app/application.h"
#include "app/log.h"
#include "app/startup.h"
#include "util/app_info.h"

namespace kelvane::app {

int runHeadless(std::unique_ptr<net::Listener> listener, const std::string& folder,
                front::OriginPolicy origins, platform::EndRequests& ends) {
  logLine(startLine(folder));

  // No folder chooser: a panel's "choose" only re-sends the folder message.
  Application app(std::move(listener), folder, std::move(origins), [&ends](const Event& event) {
    if (const auto* c = std::get_if<relay::SessionChange>(&event)) {
      logLine(sessionLine(c->active, c->obsAddress, c->origin));
    } else if (const auto* w = std::get_if<WatchFailed>(&event)) {
      logLine(watchLine(w->why));
    } else if (std::holds_alternative<ServingEnded>(event)) {
      ends.cancel();
    }
  });
  app.start();
  if (const auto cause = ends.wait()) {
    app.stop();
    logLine(stopLine(*cause));
    return 0;
  }
  const net::Error failure = app.wait();
  logLine(failure.message);
  return 1;
}

}  // namespace kelvane::app
