// Moving bytes from one socket to another inside the kernel, where the OS
// offers it: no copy into this process and back. The copy loop is portable
// (net/copy.cpp); this is the pair of calls it needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/sockets.h"

namespace kelvane::platform {

class SocketSplice {
 public:
  // A splice towards `to`; null when the OS has no such path or it cannot be
  // set up now. Tunes `to` for it while it lives.
  static std::unique_ptr<SocketSplice> open(SocketHandle to);
  ~SocketSplice();
  SocketSplice(const SocketSplice&) = delete;
  SocketSplice& operator=(const SocketSplice&) = delete;

  // The most that one fill takes.
  std::size_t chunk() const;
  // From `from` into the kernel buffer, which must be empty, at most
  // `most` bytes (and chunk()): the bytes moved, 0 at end of stream, -1 on
  // failure (lastError).
  std::ptrdiff_t fill(SocketHandle from, std::size_t most = SIZE_MAX);
  // From the kernel buffer into `to`, at most `held` bytes; as fill.
  std::ptrdiff_t drain(SocketHandle to, std::size_t held);

 private:
  struct State;
  explicit SocketSplice(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kelvane::platform
