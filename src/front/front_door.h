// The one HTTP handler of the program: the status page, 404s, and the
// routing of WebSocket upgrades to "/obs" and "/files", behind the origin
// check. Allowed pages may read the status page from script (CORS), so that
// a panel can tell whether the program runs, and which version, before it
// opens a socket.
#pragma once

#include <cstdint>
#include <string_view>

#include "front/endpoint.h"
#include "front/origin_policy.h"
#include "net/http.h"

namespace kelvane::front {

inline constexpr std::string_view kRefusedOrigin =
    "This web page isn't allowed to use the Kelvane Overlay Connector";
inline constexpr std::uint16_t kCloseRefusedOrigin = 4902;

// What the front door does with a request.
enum class Route {
  statusPage,       // 200, the status line (readable by allowed pages)
  preflight,        // 204, what an allowed page may ask of the status line
  notFound,         // 404 "404 page not found" (plain request)
  upgradeNotFound,  // 404 "not found" (upgrade not routed)
  refusedOrigin,    // close 4902
  files,            // panel session
  obs,              // relay session
};

// The endpoints behind the routes; an unset one is not routed.
struct Endpoints {
  Endpoint* obs = nullptr;
  Endpoint* files = nullptr;
};

class FrontDoor {
 public:
  FrontDoor(OriginPolicy origins, Endpoints endpoints)
      : origins_(std::move(origins)), endpoints_(endpoints) {}

  void ServeHTTP(net::ResponseWriter& w, const net::Request& r) const;
  // The decision alone, without any input or output.
  Route route(const net::Request& r) const;

 private:
  // The request comes from a page the policy allows.
  bool allowedPage(const net::Request& r) const;

  const OriginPolicy origins_;
  const Endpoints endpoints_;
};

// True when the request's first Upgrade value is "websocket" in any case.
bool isUpgrade(const net::Request& r);

}  // namespace kelvane::front
