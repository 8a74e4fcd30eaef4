#include "front/front_door.h"

#include "util/app_info.h"
#include "util/text.h"
#include "wsconn/ws_conn.h"

namespace kelvane::front {

bool isUpgrade(const net::Request& r) {
  const auto upgrade = r.headers.first("Upgrade");
  return upgrade && util::equalFoldAscii(*upgrade, "websocket");
}

Route FrontDoor::route(const net::Request& r) const {
  if (!isUpgrade(r)) return r.path == "/" ? Route::statusPage : Route::notFound;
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
      (void)w.respond(200, {{"Content-Type", "text/plain; charset=utf-8"}}, body);
      return;
    }
    case Route::notFound:
      (void)w.error(404, "404 page not found");
      return;
    case Route::upgradeNotFound:
      (void)w.error(404, "not found");
      return;
    case Route::refusedOrigin:
      wsconn::rejectWS(w, key, kCloseRefusedOrigin, kRefusedOrigin);
      return;
    case Route::files:
      endpoints_.files->serve(w, r, key);
      return;
    case Route::obs:
      endpoints_.obs->serve(w, r, key);
      return;
  }
}

}  // namespace kelvane::front
