// A byte stream with absolute read and write deadlines: what the HTTP layer,
// the WebSocket connection and the copy loop need from a connection. The
// socket (net::Conn) is the one the program uses; tests put an in-memory
// stream in its place to split input anywhere and fail any operation.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "net/error.h"
#include "net/socket.h"

namespace kelvane::net {

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte; end of stream is Error::Kind::eof.
  virtual Result<std::size_t> read(std::span<char> into) = 0;
  // Writes all of `data`.
  virtual Result<void> write(std::string_view data) = 0;
  // Writes the buffers one after another as one gathered write, without
  // copying them.
  virtual Result<void> writeParts(std::span<const std::string_view> parts) = 0;
  Result<void> writev(std::string_view first, std::string_view second) {
    const std::string_view parts[] = {first, second};
    return writeParts(parts);
  }

  virtual void setReadDeadline(Deadline d) = 0;
  virtual void setWriteDeadline(Deadline d) = 0;
  void setDeadline(Deadline d) {
    setReadDeadline(d);
    setWriteDeadline(d);
  }
  void clearDeadlines() { setDeadline(kNoDeadline); }

  // May be called from any thread; wakes a blocked reader or writer, and
  // every later call fails with Error::Kind::closed.
  virtual void close() = 0;
  virtual bool closed() const = 0;

 protected:
  Stream() = default;
  Stream(const Stream&) = default;
  Stream& operator=(const Stream&) = default;
};

using StreamPtr = std::shared_ptr<Stream>;

}  // namespace kelvane::net
