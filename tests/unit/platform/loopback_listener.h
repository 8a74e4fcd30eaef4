// A listener on 127.0.0.1 and a free port with an accept queue of the
// caller's choosing, which the socket layer does not offer: a test fills a
// short queue so that further connects hang. One implementation per OS.
#pragma once

#include "platform/sockets.h"

namespace kelvane::testing {

// The listening socket (not blocking), or kInvalidSocket.
platform::SocketHandle loopbackListener(int backlog);

}  // namespace kelvane::testing
