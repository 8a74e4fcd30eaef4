#include "platform/loopback_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace kelvane::testing {

platform::SocketHandle loopbackListener(int backlog) {
  const platform::SocketHandle s = platform::openStream(true);
  if (s == platform::kInvalidSocket) return s;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = static_cast<int>(s);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    platform::closeSocket(s);
    return platform::kInvalidSocket;
  }
  return s;
}

}  // namespace kelvane::testing
