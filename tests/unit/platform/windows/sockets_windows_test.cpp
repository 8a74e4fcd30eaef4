#include <gtest/gtest.h>

#include <string>

#include "net/listener.h"
#include "platform/sockets.h"
#include "platform/windows/win32.h"

namespace kelvane::platform {
namespace {

Endpoint loopback(std::uint16_t port) {
  Endpoint e;
  e.v4 = true;
  e.bytes[0] = 127;
  e.bytes[3] = 1;
  e.port = port;
  return e;
}

// A socket bound without the socket layer's options, as another program
// would: with or without address reuse asked for.
bool rawBindSucceeds(std::uint16_t port, bool reuse) {
  const SocketHandle s = openStream(true);
  if (s == kInvalidSocket) return false;
  const auto sock = static_cast<SOCKET>(s);
  const int on = 1;
  if (reuse) {
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool bound = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  closeSocket(s);
  return bound;
}

// Which instance runs is decided by who holds the port: nobody may bind it
// while a listener has it, and it is free again once that one closes.
TEST(WindowsSockets, ListeningPortCannotBeSharedAndIsFreedOnClose) {
  std::uint16_t port = 0;
  {
    auto held = net::Listener::listen("127.0.0.1", 0);
    ASSERT_TRUE(held) << held.error().message;
    port = (*held)->port();
    EXPECT_FALSE(rawBindSucceeds(port, false));
    EXPECT_FALSE(rawBindSucceeds(port, true));
    EXPECT_FALSE(net::Listener::listen("127.0.0.1", port));
  }
  auto again = net::Listener::listen("127.0.0.1", port);
  EXPECT_TRUE(again) << again.error().message;
}

// A program started later must not keep the sockets open.
TEST(WindowsSockets, SocketsAreNotInherited) {
  const SocketHandle v4 = openStream(true);
  const SocketHandle v6 = openStream(false);
  SocketHandle pair[2] = {kInvalidSocket, kInvalidSocket};
  ASSERT_TRUE(socketPair(pair));
  const SocketHandle listener = openStream(true);
  ASSERT_EQ(bindListen(listener, loopback(0)), 0);
  const SocketHandle client = openStream(true);
  ASSERT_TRUE(connectStart(client, loopback(boundPort(listener))));
  const SocketHandle accepted = acceptWaiting(listener, kInvalidSocket, 5000);

  const struct {
    const char* name;
    SocketHandle s;
  } cases[] = {{"IPv4", v4},          {"IPv6", v6},           {"pair end", pair[0]},
               {"pair end", pair[1]}, {"listener", listener}, {"accepted", accepted}};
  for (const auto& c : cases) {
    ASSERT_NE(c.s, kInvalidSocket) << c.name;
    DWORD flags = 0;
    ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(c.s), &flags)) << c.name;
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << c.name;
  }
  for (const auto& c : cases) closeSocket(c.s);
  closeSocket(client);
}

}  // namespace
}  // namespace kelvane::platform
