#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/sockets.h"

namespace kelvane::platform {

namespace {

int fd(SocketHandle s) {
  return static_cast<int>(s);
}

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The one place where an endpoint becomes the OS's socket address.
SockAddr toSockAddr(const Endpoint& e) {
  SockAddr out;
  if (e.v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(e.port);
    std::memcpy(&in->sin_addr, e.bytes.data(), 4);
    out.length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(e.port);
    std::memcpy(in6->sin6_addr.s6_addr, e.bytes.data(), 16);
    if (!e.zone.empty()) {
      in6->sin6_scope_id = if_nametoindex(e.zone.c_str());
      if (in6->sin6_scope_id == 0) {
        in6->sin6_scope_id = static_cast<std::uint32_t>(std::strtoul(e.zone.c_str(), nullptr, 10));
      }
    }
    out.length = sizeof(sockaddr_in6);
  }
  return out;
}

Endpoint fromSockAddr(const sockaddr* sa) {
  Endpoint e;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    e.v4 = true;
    std::memcpy(e.bytes.data(), &in->sin_addr, 4);
    e.port = ntohs(in->sin_port);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(e.bytes.data(), in6->sin6_addr.s6_addr, 16);
    if (in6->sin6_scope_id != 0) e.zone = std::to_string(in6->sin6_scope_id);
    e.port = ntohs(in6->sin6_port);
  }
  return e;
}

struct AddrInfoList {
  addrinfo* list = nullptr;
  AddrInfoList() = default;
  AddrInfoList(const AddrInfoList&) = delete;
  AddrInfoList& operator=(const AddrInfoList&) = delete;
  ~AddrInfoList() {
    if (list != nullptr) freeaddrinfo(list);
  }
};

}  // namespace

int lastError() {
  return errno;
}
std::string errorMessage(int code) {
  return std::system_category().message(code);  // strerror is not thread-safe
}
bool wouldBlock(int code) {
  return code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS;
}
bool interrupted(int code) {
  return code == EINTR;
}
bool timedOut(int code) {
  return code == ETIMEDOUT;
}
bool connectionAborted(int code) {
  return code == ECONNABORTED;
}
bool outOfResources(int code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<std::size_t> descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

bool parseNumeric(std::string_view text, bool v4, std::span<std::uint8_t, 16> out) {
  const std::string host(text);
  return inet_pton(v4 ? AF_INET : AF_INET6, host.c_str(), out.data()) == 1;
}

std::string formatNumeric(std::span<const std::uint8_t, 16> bytes, bool v4) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

SocketHandle openStream(bool v4) {
  return ::socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

bool setNonBlocking(SocketHandle s) {
  // One call where F_GETFL and F_SETFL take two, on every connection.
  int on = 1;
  return ::ioctl(fd(s), FIONBIO, &on) == 0;
}

void setNoDelay(SocketHandle s) {
  const int on = 1;
  ::setsockopt(fd(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void closeSocket(SocketHandle s) {
  if (s != kInvalidSocket) ::close(fd(s));
}

void shutdownBoth(SocketHandle s) {
  ::shutdown(fd(s), SHUT_RDWR);
}

void shutdownSend(SocketHandle s) {
  ::shutdown(fd(s), SHUT_WR);
}

bool socketPair(SocketHandle (&pair)[2]) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  pair[0] = fds[0];
  pair[1] = fds[1];
  return true;
}

std::expected<bool, int> connectStart(SocketHandle s, const Endpoint& to) {
  const SockAddr addr = toSockAddr(to);
  if (::connect(fd(s), addr.get(), addr.length) == 0) return true;
  // An interrupted connect goes on in the background, as one in progress.
  if (errno == EINPROGRESS || errno == EINTR) return false;
  return std::unexpected(errno);
}

int connectResult(SocketHandle s) {
  int soError = 0;
  socklen_t soLen = sizeof soError;
  ::getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &soError, &soLen);
  return soError;
}

int bindListen(SocketHandle s, const Endpoint& at) {
  const SockAddr addr = toSockAddr(at);
  const int on = 1;
  ::setsockopt(fd(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Accepted sockets inherit it: one call here instead of one per connection.
  setNoDelay(s);
  if (::bind(fd(s), addr.get(), addr.length) != 0 || ::listen(fd(s), SOMAXCONN) != 0) return -1;
  // Blocking: acceptWaiting waits in accept itself.
  int off = 0;
  return ::ioctl(fd(s), FIONBIO, &off);
}

std::uint16_t boundPort(SocketHandle s) {
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  ::getsockname(fd(s), reinterpret_cast<sockaddr*>(&bound), &boundLen);
  return fromSockAddr(reinterpret_cast<const sockaddr*>(&bound)).port;
}

SocketHandle acceptWaiting(SocketHandle listener, SocketHandle /*wake*/, int timeoutMs) {
  // Threads asleep in accept, unlike threads asleep in poll, are woken one
  // per connection, so the one woken serves it with no hand-off to another.
  // A blocking accept obeys the receive timeout; zero there means none.
  timeval limit{};
  if (timeoutMs >= 0) {
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = timeoutMs == 0 ? 1 : (timeoutMs % 1000) * 1000;
  }
  ::setsockopt(fd(listener), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const int s = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (s < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) errno = ETIMEDOUT;
  return s;
}

std::ptrdiff_t receive(SocketHandle s, std::span<char> into) {
  return ::recv(fd(s), into.data(), into.size(), 0);
}

std::ptrdiff_t sendGathered(SocketHandle s, std::span<const std::string_view> parts) {
  constexpr std::size_t kMaxParts = 4;
  iovec iov[kMaxParts];
  std::size_t count = 0;
  for (const auto part : parts.first(std::min(parts.size(), kMaxParts))) {
    iov[count++] = iovec{const_cast<char*>(part.data()), part.size()};
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  return ::sendmsg(fd(s), &msg, MSG_NOSIGNAL);
}

PollResult pollOnce(SocketHandle s, Wait what, int timeoutMs, SocketHandle other, Watch otherFor) {
  pollfd fds[2] = {};
  fds[0].fd = fd(s);
  fds[0].events = what == Wait::read ? POLLIN : POLLOUT;
  fds[1].fd = fd(other);
  fds[1].events = otherFor == Watch::hangUp ? POLLRDHUP : POLLIN;
  const nfds_t count = other == kInvalidSocket ? 1 : 2;
  PollResult out;
  out.count = ::poll(fds, count, timeoutMs);
  if (out.count < 0) return out;
  const short ends = otherFor == Watch::hangUp ? (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL) : ~0;
  out.watched = count == 2 && (fds[1].revents & ends) != 0;
  out.ready = fds[0].revents != 0;
  return out;
}

std::expected<WakeHandle, int> WakeHandle::create() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(errno);
  return WakeHandle(fds[0], fds[1]);
}

WakeHandle::WakeHandle(WakeHandle&& other) noexcept
    : waitEnd_(other.waitEnd_), signalEnd_(other.signalEnd_) {
  other.waitEnd_ = kInvalidSocket;
  other.signalEnd_ = kInvalidSocket;
}

WakeHandle::~WakeHandle() {
  if (waitEnd_ != kInvalidSocket) ::close(fd(waitEnd_));
  if (signalEnd_ != kInvalidSocket) ::close(fd(signalEnd_));
}

void WakeHandle::signal() {
  const char byte = 0;
  [[maybe_unused]] const auto n = ::write(fd(signalEnd_), &byte, 1);
}

std::expected<std::vector<Endpoint>, std::string> resolveName(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  AddrInfoList result;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &result.list);
  if (status != 0) return std::unexpected(std::string(gai_strerror(status)));
  std::vector<Endpoint> out;
  for (const addrinfo* ai = result.list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
      out.push_back(fromSockAddr(ai->ai_addr));
      out.back().port = 0;
    }
  }
  return out;
}

}  // namespace kelvane::platform
