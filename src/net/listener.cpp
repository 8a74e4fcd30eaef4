#include "net/listener.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "net/ip.h"

namespace kelvane::net {

Result<std::unique_ptr<Listener>> Listener::listen(const std::string& host, std::uint16_t port) {
  const auto ip = IpAddr::parse(host);
  if (!ip) return fail(Error::Kind::system, "listen: not a numeric address: " + host);
  const SocketHandle s = platform::openStream(ip->v4);
  if (s == kInvalidSocket) return std::unexpected(systemError("socket", platform::lastError()));
  if (platform::bindListen(s, ip->endpoint(port)) != 0) {
    const int code = platform::lastError();
    platform::closeSocket(s);
    return std::unexpected(systemError("listen tcp " + host + ":" + std::to_string(port), code));
  }
  const std::uint16_t boundPort = platform::boundPort(s);
  auto wake = platform::WakeHandle::create();
  if (!wake) {
    platform::closeSocket(s);
    return std::unexpected(systemError("pipe", wake.error()));
  }
  return std::unique_ptr<Listener>(new Listener(s, std::move(*wake), boundPort));
}

Listener::Listener(SocketHandle socket, platform::WakeHandle wake, std::uint16_t port)
    : socket_(socket), wake_(std::move(wake)), port_(port) {}

Listener::~Listener() {
  platform::closeSocket(socket_);
}

void Listener::close() {
  if (closed_.exchange(true)) return;
  wake_.signal();
  platform::shutdownBoth(socket_);
}

Result<ConnPtr> Listener::accept(std::optional<std::chrono::milliseconds> within) {
  const int timeoutMs =
      within ? static_cast<int>(std::clamp<std::int64_t>(within->count(), 0, INT_MAX)) : -1;
  for (;;) {
    if (closed_.load()) return fail(Error::Kind::closed, "use of closed network connection");
    const SocketHandle s = platform::acceptWaiting(socket_, wake_.waitable(), timeoutMs);
    if (s != kInvalidSocket) return std::make_shared<Conn>(s);
    const int code = platform::lastError();
    if (closed_.load()) continue;
    if (platform::timedOut(code)) return fail(Error::Kind::timeout, "accept: i/o timeout");
    // Aborted: the client left while queued. Would block: another waiter
    // took the connection first.
    if (platform::interrupted(code) || platform::connectionAborted(code) ||
        platform::wouldBlock(code)) {
      continue;
    }
    // Retrying at once would fail again as long as nothing is released:
    // the caller knows when something is and waits for that.
    if (platform::outOfResources(code)) {
      Error error = systemError("accept", code);
      error.kind = Error::Kind::exhausted;
      return std::unexpected(std::move(error));
    }
    return std::unexpected(systemError("accept", code));
  }
}

}  // namespace kelvane::net
