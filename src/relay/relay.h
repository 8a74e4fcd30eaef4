// The one HTTP handler of the program: the status page, 404s, and the
// routing of WebSocket upgrades to the OBS relay and the shared folder,
// behind the origin check. Also the relay's shared state: the number of
// sessions passing bytes and the callback told of each change.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "net/dial.h"
#include "net/http.h"
#include "relay/policy.h"
#include "util/task_group.h"

namespace kelvane::relay {

inline constexpr std::string_view kAppName = "Kelvane Overlay Connector";
inline constexpr std::string_view kAppVersion = "1.3.0";
inline constexpr std::string_view kRefusedOrigin =
    "This web page isn't allowed to use the Kelvane Overlay Connector";
inline constexpr std::uint16_t kCloseUnreachable = 4900;
inline constexpr std::uint16_t kCloseBadTarget = 4901;
inline constexpr std::uint16_t kCloseRefusedOrigin = 4902;

// The shared folder's side of "/files": takes the connection over and
// returns when the panel's session ends.
class FilesEndpoint {
 public:
  virtual ~FilesEndpoint() = default;
  virtual void serve(net::ResponseWriter& w, std::string_view key) = 0;
};

// What the front door does with a request.
enum class Route {
  statusPage,       // 200, the status line
  notFound,         // 404 "404 page not found" (plain request)
  upgradeNotFound,  // 404 "not found" (upgrade not routed)
  refusedOrigin,    // close 4902
  files,            // panel session
  obs,              // relay session
};

// (sessions passing bytes after the change, OBS address, page origin)
using ChangeCallback = std::function<void(int, const std::string&, const std::string&)>;

class Relay {
 public:
  explicit Relay(OriginPolicy origins, util::TaskGroupOptions sessionThreads = {})
      : origins_(std::move(origins)), sessionThreads_(std::move(sessionThreads)) {}

  // Set before serving starts; read-only afterwards.
  std::chrono::nanoseconds DialTimeout{0};  // not positive: 5 s
  net::AddrTest AllowAddr;                  // unset: isLocal
  ChangeCallback OnChange;
  FilesEndpoint* Files = nullptr;  // unset: "/files" is not routed
  net::Resolver Resolve;           // unset: the system resolver

  void ServeHTTP(net::ResponseWriter& w, const net::Request& r);
  // The decision alone, without any input or output.
  Route route(const net::Request& r) const;

  std::chrono::nanoseconds timeout() const;
  // Connects to OBS; gives up when the page's socket hangs up.
  net::Result<net::ConnPtr> dial(net::SocketHandle pageSocket, std::string_view address) const;
  void track(int delta, const std::string& obsAddress, const std::string& origin);
  int active() const;
  // Threads for the sessions' second copying direction, kept for reuse.
  util::TaskGroup& sessionThreads() { return sessionThreads_; }

 private:
  OriginPolicy origins_;
  mutable std::mutex mu_;
  int active_ = 0;
  util::TaskGroup sessionThreads_;  // last: joined before the rest goes
};

// True when the request's first Upgrade value is "websocket" in any case.
bool isUpgrade(const net::Request& r);

}  // namespace kelvane::relay
