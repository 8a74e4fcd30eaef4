// Sockets as the network layer sees them: deadlines, and waiting on a
// socket until one passes. The OS calls underneath are in platform/sockets.h.
#pragma once

#include <chrono>
#include <cstdint>

#include "net/error.h"
#include "platform/sockets.h"

namespace kelvane::net {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

using platform::kInvalidSocket;
using platform::SocketHandle;
using platform::Wait;

// Outcome of waiting on a socket, possibly watching a second one for hang-up.
enum class Ready : std::uint8_t { ready, timeout, watchHungUp, error };

// Waits until `s` is ready or `deadline` passes. When `watch` is valid, a
// hang-up of that socket ends the wait early (used to abandon work for a
// peer that went away).
Ready waitSocket(SocketHandle s, Wait what, Deadline deadline, SocketHandle watch = kInvalidSocket);

// Which of two sockets has something to read first (bytes, the end of the
// stream or an error); waits without limit.
enum class FirstReadable : std::uint8_t { first, second, error };
FirstReadable waitReadable(SocketHandle first, SocketHandle second);

// Milliseconds until the deadline for poll-style calls; -1 means forever.
int pollTimeoutMs(Deadline deadline);

}  // namespace kelvane::net
