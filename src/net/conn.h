// A connected stream socket with absolute read and write deadlines.
//
// Reads and writes block (through poll) until done, the deadline passes, or
// the connection is closed. `close` may be called from any thread: it shuts
// the socket down, which wakes a blocked reader or writer; the descriptor
// itself is released only by the destructor, when no thread can use it, so a
// closed descriptor number is never reused under a running call.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "net/socket.h"
#include "net/stream.h"

namespace kelvane::net {

class Conn final : public Stream {
 public:
  // Takes over a socket that is already non-blocking.
  explicit Conn(SocketHandle socket);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<std::size_t> read(std::span<char> into) override;
  Result<void> write(std::string_view data) override;
  Result<void> writeParts(std::span<const std::string_view> parts) override;

  void setReadDeadline(Deadline d) override { readDeadline_.store(d.time_since_epoch().count()); }
  void setWriteDeadline(Deadline d) override { writeDeadline_.store(d.time_since_epoch().count()); }

  void close() override;
  bool closed() const override { return closed_.load(); }
  SocketHandle handle() const { return socket_; }

 private:
  static Deadline toDeadline(Clock::rep r) { return Deadline(Clock::duration(r)); }

  SocketHandle socket_;
  std::atomic<bool> closed_{false};
  std::atomic<Clock::rep> readDeadline_;
  std::atomic<Clock::rep> writeDeadline_;
};

using ConnPtr = std::shared_ptr<Conn>;

// A connected pair of local stream sockets, for in-process peers.
Result<std::pair<ConnPtr, ConnPtr>> connPair();

}  // namespace kelvane::net
