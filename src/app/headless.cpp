#include "app/headless.h"

#include "app/log.h"
#include "app/startup.h"
#include "net/http.h"
#include "relay/relay.h"
#include "share/share.h"

namespace kelvane::app {

int runHeadless(std::unique_ptr<net::Listener> listener, const std::string& folder,
                relay::OriginPolicy origins) {
  std::string start(relay::kAppName);
  start.append(" ").append(relay::kAppVersion).append(" listening on ").append(kListenAddr);
  start.append(" (shared folder: ").append(quotedText(folder)).append(")");
  logLine(start);

  // Without Pick, a panel's "choose" only re-sends the folder message.
  share::Share share(folder);
  relay::Relay relay(std::move(origins));
  relay.Files = &share;
  relay.OnChange = [](int count, const std::string& obsAddress, const std::string& origin) {
    logLine(std::to_string(count) + " connected (last: " + obsAddress + " from " + origin + ")");
  };
  net::Server server(
      [&relay](net::ResponseWriter& w, const net::Request& r) { relay.ServeHTTP(w, r); });
  const net::Error failure = server.serve(*listener);
  logLine(failure.message);
  return 1;
}

}  // namespace kelvane::app
