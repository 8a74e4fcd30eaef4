// A listening TCP socket that any number of threads may wait on at once,
// each connection going to one of them; `close` ends every wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/conn.h"

namespace kelvane::net {

class Listener {
 public:
  // Binds host:port (port 0 picks a free one). Address reuse is on so that a
  // restart is not held up by connections of the previous run in TIME_WAIT.
  static Result<std::unique_ptr<Listener>> listen(const std::string& host, std::uint16_t port);

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection, at most `within` when given. Fails with
  // Error::Kind::timeout when none came in time, Error::Kind::exhausted when
  // the process is out of descriptors (the connection stays queued), and
  // Error::Kind::closed once closed.
  Result<ConnPtr> accept(std::optional<std::chrono::milliseconds> within = std::nullopt);
  // Ends every wait in accept, now and later.
  void close();
  std::uint16_t port() const { return port_; }

 private:
  Listener(SocketHandle socket, platform::WakeHandle wake, std::uint16_t port);

  SocketHandle socket_;
  platform::WakeHandle wake_;  // signalled by close
  std::uint16_t port_;
  std::atomic<bool> closed_{false};
};

}  // namespace kelvane::net
