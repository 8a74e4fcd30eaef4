/*
 * Sorts each HTTP request into one Route, then carries it out: plain answers are written here,
 * WebSocket sessions are handed on. The decision does no input or output, and ServeHTTP relies on
 * what it has checked. Sessions share a count guarded by mu_; the settings are read without a
 * lock, so they must be in place before serving starts.
 */
#include "relay/relay.h"

#include "relay/obs_session.h"
#include "util/text.h"
#include "wsconn/ws_conn.h"

namespace kelvane::relay {

namespace {}  // namespace

bool isUpgrade(const net::Request& r) {
  // Only the first value counts and it is compared whole: "WebSocket" matches, "websocket, h2c"
  // does not.
  const auto upgrade = r.headers.first("Upgrade");
  return upgrade && util::equalFoldAscii(*upgrade, "websocket");
}

Route Relay::route(const net::Request& r) const {
  if (!isUpgrade(r)) return r.path == "/" ? Route::statusPage : Route::notFound;
  // "/files" is routed only while Files is set, which lets ServeHTTP use the pointer without a
  // test.
  const bool routed = r.path == "/obs" || (r.path == "/files" && Files != nullptr);
  if (!routed || r.headers.first("Sec-WebSocket-Key").value_or("").empty()) {
    return Route::upgradeNotFound;
  }
  // Path and key are judged first, so an unknown path gets its 404 whatever the origin. A missing
  // Origin is judged as an empty one.
  if (!origins_.allowed(r.headers.first("Origin").value_or(""))) return Route::refusedOrigin;
  return r.path == "/files" ? Route::files : Route::obs;
}

void Relay::ServeHTTP(net::ResponseWriter& w, const net::Request& r) {
  const std::string key(r.headers.first("Sec-WebSocket-Key").value_or(""));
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
      Files->serve(w, key);
      return;
    case Route::obs:
      relaySession(*this, w, r, key, std::string(r.headers.first("Origin").value_or("")));
      return;
  }
}

std::chrono::nanoseconds Relay::timeout() const {
  return DialTimeout > std::chrono::nanoseconds::zero() ? DialTimeout : std::chrono::seconds(5);
}

net::Result<net::ConnPtr> Relay::dial(net::SocketHandle pageSocket,
                                      std::string_view address) const {
  net::DialOptions options;
  options.deadline =
      net::Clock::now() + std::chrono::duration_cast<net::Clock::duration>(timeout());
  options.cancelWatch = pageSocket;
  options.allow = AllowAddr ? AllowAddr : net::AddrTest(isLocal);
  options.resolve = Resolve;
  return net::dial(address, options);
}

void Relay::track(int delta, const std::string& obsAddress, const std::string& origin) {
  int n = 0;
  {
    std::lock_guard lock(mu_);
    active_ += delta;
    // Copied under the lock, so the callback gets the count this change produced; it runs after
    // the unlock and may call active() without deadlock.
    n = active_;
  }
  if (OnChange) OnChange(n, obsAddress, origin);
}

int Relay::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

}  // namespace kelvane::relay
