#include "front/front_door.h"

#include <string>
#include <utility>
#include <vector>

#include "util/app_info.h"
#include "util/text.h"
#include "wsconn/ws_conn.h"

namespace kelvane::front {

bool isUpgrade(const net::Request& r) {
  const auto upgrade = r.headers.first("Upgrade");
  return upgrade && util::equalFoldAscii(*upgrade, "websocket");
}

namespace {

// The CORS headers for an allowed page; none for any other.
std::vector<std::pair<std::string, std::string>> readableBy(std::string_view origin) {
  return {{"Access-Control-Allow-Origin", std::string(origin)}, {"Vary", "Origin"}};
}

}  // namespace

Route FrontDoor::route(const net::Request& r) const {
  if (!isUpgrade(r)) {
    if (r.path != "/") return Route::notFound;
    return r.method == "OPTIONS" && allowedPage(r) ? Route::preflight : Route::statusPage;
  }
  const bool routed = (r.path == "/obs" && endpoints_.obs != nullptr) ||
                      (r.path == "/files" && endpoints_.files != nullptr);
  if (!routed || r.headers.first("Sec-WebSocket-Key").value_or("").empty()) {
    return Route::upgradeNotFound;
  }
  if (!origins_.allowed(r.headers.first("Origin").value_or(""))) return Route::refusedOrigin;
  return r.path == "/files" ? Route::files : Route::obs;
}

void FrontDoor::ServeHTTP(net::ResponseWriter& w, const net::Request& r) const {
  const std::string_view key = r.headers.first("Sec-WebSocket-Key").value_or("");
  switch (route(r)) {
    case Route::statusPage: {
      std::string body(kAppName);
      body.append(" ").append(kAppVersion).append(" is running.\n");
      std::vector<std::pair<std::string, std::string>> headers = {
          {"Content-Type", "text/plain; charset=utf-8"}};
      if (allowedPage(r)) {
        // An allowed page has an Origin.
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access)
        const auto cors = readableBy(*r.headers.first("Origin"));
        headers.insert(headers.end(), cors.begin(), cors.end());
      }
      (void)w.respond(200, headers, body);
      return;
    }
    case Route::preflight: {
      // Routed here for an allowed page only, which has an Origin.
      // NOLINTNEXTLINE(bugprone-unchecked-optional-access)
      auto headers = readableBy(*r.headers.first("Origin"));
      headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD");
      // Chromium's older private-network preflight, for a public page.
      const auto privateNetwork = r.headers.first("Access-Control-Request-Private-Network");
      if (privateNetwork && util::equalFoldAscii(*privateNetwork, "true"))
        headers.emplace_back("Access-Control-Allow-Private-Network", "true");
      (void)w.respond(204, headers, "");
      return;
    }
    case Route::notFound:
      (void)w.error(404, "404 page not found");
      return;
    case Route::upgradeNotFound:
      (void)w.error(404, "not found");
      return;
    case Route::refusedOrigin:
      wsconn::rejectWS(w, key, kCloseRefusedOrigin, kRefusedOrigin, wsconn::firstSubprotocol(r));
      return;
    case Route::files:
      endpoints_.files->serve(w, r, key);
      return;
    case Route::obs:
      endpoints_.obs->serve(w, r, key);
      return;
  }
}

bool FrontDoor::allowedPage(const net::Request& r) const {
  const auto origin = r.headers.first("Origin");
  return origin && origins_.allowed(*origin);
}

}  // namespace kelvane::front
