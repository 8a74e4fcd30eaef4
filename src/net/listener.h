// A listening TCP socket whose blocking accept can be ended from another
// thread by `close`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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

  Result<ConnPtr> accept();
  // Wakes a blocked accept, which then fails with Error::Kind::closed.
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
