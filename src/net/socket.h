// The thin shim over the OS socket calls; the only place besides platform/
// that knows which OS it is built for.
#pragma once

#include <chrono>
#include <cstdint>

#include "net/error.h"

namespace kelvane::net {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

// Readiness wanted from a socket.
enum class Wait : std::uint8_t { read, write };

// Outcome of waiting on a socket, possibly watching a second one for hang-up.
enum class Ready : std::uint8_t { ready, timeout, watchHungUp, error };

void closeSocket(SocketHandle s);
bool setNonBlocking(SocketHandle s);
// Shuts both directions down: wakes any thread blocked on the socket.
void shutdownSocket(SocketHandle s);
// Ends the sending direction only: the peer reads end of stream.
void shutdownWrite(SocketHandle s);
int lastSocketError();
bool wouldBlock(int code);
bool interrupted(int code);

// Waits until `s` is ready or `deadline` passes. When `watch` is valid, a
// hang-up of that socket ends the wait early (used to abandon work for a
// peer that went away).
Ready waitSocket(SocketHandle s, Wait what, Deadline deadline, SocketHandle watch = kInvalidSocket);

// Milliseconds until the deadline for poll-style calls; -1 means forever.
int pollTimeoutMs(Deadline deadline);

}  // namespace kelvane::net
