// Feeding fuzz input through a real connection: the input is written to one
// end of a local socket pair and the code under test reads the other end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/conn.h"

namespace kelvane::fuzz {

struct Fed {
  net::ConnPtr local;   // the end the code under test reads
  net::ConnPtr remote;  // where the input came from; answers land here
};

// The input must fit the socket buffers (fuzzers run with -max_len well
// below them), so the write never waits for a reader.
inline Fed feed(const std::uint8_t* data, std::size_t size) {
  auto pair = net::connPair();
  if (!pair) __builtin_trap();
  auto [local, remote] = *pair;
  if (!remote->write(std::string_view(reinterpret_cast<const char*>(data), size))) __builtin_trap();
  net::shutdownWrite(remote->handle());
  local->setDeadline(net::Clock::now() + std::chrono::seconds(5));
  return {local, remote};
}

}  // namespace kelvane::fuzz
