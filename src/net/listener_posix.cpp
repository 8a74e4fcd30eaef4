#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/ip.h"
#include "net/listener.h"

namespace kelvane::net {

Result<std::unique_ptr<Listener>> Listener::listen(const std::string& host, std::uint16_t port) {
  const auto ip = IpAddr::parse(host);
  if (!ip) return fail(Error::Kind::system, "listen: not a numeric address: " + host);
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  if (ip->v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::copy_n(ip->bytes.begin(), 4, reinterpret_cast<std::uint8_t*>(&in->sin_addr));
    addrLen = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::copy(ip->bytes.begin(), ip->bytes.end(), in6->sin6_addr.s6_addr);
    addrLen = sizeof(sockaddr_in6);
  }
  const int s = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::unexpected(systemError("socket", errno));
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0 || ::listen(s, SOMAXCONN) != 0) {
    const int code = errno;
    ::close(s);
    return std::unexpected(systemError("listen tcp " + host + ":" + std::to_string(port), code));
  }
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  const std::uint16_t boundPort =
      ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int code = errno;
    ::close(s);
    return std::unexpected(systemError("pipe", code));
  }
  setNonBlocking(s);
  return std::unique_ptr<Listener>(new Listener(s, wake[0], wake[1], boundPort));
}

Listener::Listener(SocketHandle socket, SocketHandle wakeRead, SocketHandle wakeWrite,
                   std::uint16_t port)
    : socket_(socket), wakeRead_(wakeRead), wakeWrite_(wakeWrite), port_(port) {}

Listener::~Listener() {
  ::close(socket_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void Listener::close() {
  if (closed_.exchange(true)) return;
  const char byte = 0;
  [[maybe_unused]] const auto n = ::write(wakeWrite_, &byte, 1);
}

Result<ConnPtr> Listener::accept() {
  for (;;) {
    if (closed_.load()) return fail(Error::Kind::closed, "use of closed network connection");
    const int s = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) {
      const int on = 1;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return std::make_shared<Conn>(s);
    }
    const int code = errno;
    if (interrupted(code) || code == ECONNABORTED) continue;
    if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
      // Out of descriptors: back off briefly instead of failing the server,
      // as connections will end and free some.
      pollfd wake{wakeRead_, POLLIN, 0};
      ::poll(&wake, 1, 50);
      continue;
    }
    if (!wouldBlock(code)) return std::unexpected(systemError("accept", code));
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      return std::unexpected(systemError("poll", errno));
    }
  }
}

}  // namespace kelvane::net
