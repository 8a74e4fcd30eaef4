#include "platform/loopback_listener.h"

#include "platform/windows/win32.h"

namespace kelvane::testing {

platform::SocketHandle loopbackListener(int backlog) {
  // Opened through the socket layer, which starts Winsock.
  const platform::SocketHandle s = platform::openStream(true);
  if (s == platform::kInvalidSocket) return s;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto sock = static_cast<SOCKET>(s);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(sock, backlog) != 0) {
    platform::closeSocket(s);
    return platform::kInvalidSocket;
  }
  return s;
}

}  // namespace kelvane::testing
