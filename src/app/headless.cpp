#include "app/headless.h"

#include "app/log.h"
#include "app/startup.h"
#include "front/front_door.h"
#include "net/http.h"
#include "relay/obs_relay.h"
#include "share/share.h"
#include "util/app_info.h"

namespace kelvane::app {

int runHeadless(std::unique_ptr<net::Listener> listener, const std::string& folder,
                front::OriginPolicy origins) {
  std::string start(kAppName);
  start.append(" ").append(kAppVersion).append(" listening on ").append(kListenAddr);
  start.append(" (shared folder: ").append(quotedText(folder)).append(")");
  logLine(start);

  // Without Pick, a panel's "choose" only re-sends the folder message.
  share::Share share(folder);
  relay::ObsRelay relay({.onChange = [](const relay::SessionChange& c) {
    logLine(std::to_string(c.active) + " connected (last: " + c.obsAddress + " from " + c.origin +
            ")");
  }});
  const front::FrontDoor front(std::move(origins), {.obs = &relay, .files = &share});
  net::Server server(
      [&front](net::ResponseWriter& w, const net::Request& r) { front.ServeHTTP(w, r); });
  const net::Error failure = server.serve(*listener);
  logLine(failure.message);
  return 1;
}

}  // namespace kelvane::app
