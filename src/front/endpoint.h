// What the front door hands an allowed WebSocket upgrade to: "/obs" and
// "/files" each implement it, and neither knows of the other.
#pragma once

#include <string_view>

#include "net/http.h"

namespace kelvane::front {

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Takes the connection over; returns when the session ends. `key` is the
  // request's Sec-WebSocket-Key, present and not empty.
  virtual void serve(net::ResponseWriter& w, const net::Request& r, std::string_view key) = 0;
};

}  // namespace kelvane::front
