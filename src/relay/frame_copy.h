// One direction of a relay session: the bytes pass untouched, as fast as
// the OS allows, while their frames are followed so that, once the program
// ends, a close frame of the relay's own goes in between two frames.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

#include "net/conn.h"
#include "net/reader.h"

namespace kelvane::relay {

// The program ending, as the sessions see it.
struct Leaving {
  const std::atomic<bool>* asked = nullptr;      // set once the program ends
  net::SocketHandle wake = net::kInvalidSocket;  // readable from then on
};

// Copies until `from` ends, either side fails or either is closed. Once
// `leaving` is asked, the frame under way ends, `goodbye` follows it, and
// from then on what `from` sends is read and dropped until its close frame.
// The first `passed` bytes buffered in `from` have gone to `to` already.
void copyFrames(net::Reader& from, net::Conn& to, const Leaving& leaving, std::string_view goodbye,
                std::size_t passed = 0);

}  // namespace kelvane::relay
