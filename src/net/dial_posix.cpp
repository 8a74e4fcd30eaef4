#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "net/dial.h"

namespace kelvane::net {

namespace {

IpAddr fromSockaddr(const sockaddr* sa) {
  IpAddr ip;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ip.v4 = true;
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(ip.bytes.data(), in6->sin6_addr.s6_addr, 16);
    if (in6->sin6_scope_id != 0) ip.zone = std::to_string(in6->sin6_scope_id);
  }
  return ip;
}

std::vector<IpAddr> collect(const addrinfo* list) {
  std::vector<IpAddr> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6)
      out.push_back(fromSockaddr(ai->ai_addr));
  }
  return out;
}

struct AddrInfoList {
  addrinfo* list = nullptr;
  ~AddrInfoList() {
    if (list != nullptr) freeaddrinfo(list);
  }
};

// getaddrinfo cannot be interrupted, so a name lookup runs on a thread of its
// own that reports through a pipe. When the dial gives up first, the thread
// is left to finish alone: it touches only this shared state, which it keeps
// alive, and the system resolver's own timeout bounds it.
struct Lookup {
  std::string host;
  int pipe[2] = {-1, -1};
  std::mutex mu;
  int status = 0;
  std::vector<IpAddr> addrs;
  ~Lookup() {
    if (pipe[0] >= 0) ::close(pipe[0]);
    if (pipe[1] >= 0) ::close(pipe[1]);
  }
};

Result<void> connectOne(int s, const sockaddr* sa, socklen_t len, Deadline deadline,
                        SocketHandle watch) {
  if (::connect(s, sa, len) == 0) return {};
  if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(systemError("connect", errno));
  switch (waitSocket(s, Wait::write, deadline, watch)) {
    case Ready::timeout:
      return fail(Error::Kind::timeout, "i/o timeout");
    case Ready::watchHungUp:
      return fail(Error::Kind::cancelled, "operation was canceled");
    case Ready::error:
      return std::unexpected(systemError("poll", errno));
    case Ready::ready:
      break;
  }
  int soError = 0;
  socklen_t soLen = sizeof soError;
  ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &soLen);
  if (soError != 0) return std::unexpected(systemError("connect", soError));
  return {};
}

Result<ConnPtr> dialOne(const IpAddr& ip, std::uint16_t port, Deadline deadline,
                        SocketHandle watch) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (ip.v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(in6->sin6_addr.s6_addr, ip.bytes.data(), 16);
    if (!ip.zone.empty()) {
      in6->sin6_scope_id = if_nametoindex(ip.zone.c_str());
      if (in6->sin6_scope_id == 0) {
        in6->sin6_scope_id = static_cast<std::uint32_t>(std::strtoul(ip.zone.c_str(), nullptr, 10));
      }
    }
    len = sizeof(sockaddr_in6);
  }
  const int s = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return std::unexpected(systemError("socket", errno));
  auto conn = std::make_shared<Conn>(s);  // owns the socket from here on
  if (auto ok = connectOne(s, reinterpret_cast<sockaddr*>(&addr), len, deadline, watch); !ok) {
    return std::unexpected(ok.error());
  }
  const int on = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return conn;
}

}  // namespace

Result<std::vector<IpAddr>> systemResolve(const std::string& host, Deadline deadline,
                                          SocketHandle cancelWatch) {
  if (auto ip = IpAddr::parse(host)) return std::vector<IpAddr>{*ip};
  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  if (::pipe2(lookup->pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(systemError("pipe", errno));
  }
  std::thread lookupThread;
  try {
    lookupThread = std::thread([lookup] {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_family = AF_UNSPEC;
      AddrInfoList result;
      const int status = ::getaddrinfo(lookup->host.c_str(), nullptr, &hints, &result.list);
      {
        std::lock_guard lock(lookup->mu);
        lookup->status = status;
        if (status == 0) lookup->addrs = collect(result.list);
      }
      const char done = 1;
      [[maybe_unused]] const auto n = ::write(lookup->pipe[1], &done, 1);
    });
  } catch (const std::system_error& e) {
    return fail(Error::Kind::system, "lookup " + host + ": " + e.what());
  }
  lookupThread.detach();
  switch (waitSocket(lookup->pipe[0], Wait::read, deadline, cancelWatch)) {
    case Ready::timeout:
      return fail(Error::Kind::timeout, "lookup " + host + ": i/o timeout");
    case Ready::watchHungUp:
      return fail(Error::Kind::cancelled, "lookup " + host + ": operation was canceled");
    case Ready::error:
      return std::unexpected(systemError("poll", errno));
    case Ready::ready:
      break;
  }
  std::lock_guard lock(lookup->mu);
  if (lookup->status != 0) {
    return fail(Error::Kind::resolve, "lookup " + host + ": " + gai_strerror(lookup->status));
  }
  if (lookup->addrs.empty()) return fail(Error::Kind::resolve, "lookup " + host + ": no such host");
  return lookup->addrs;
}

Result<ConnPtr> dial(std::string_view address, const DialOptions& options) {
  const std::string context = "dial tcp " + std::string(address) + ": ";
  const auto target = splitHostPort(address);
  if (!target) return fail(Error::Kind::system, context + "missing port in address");
  const auto port = parsePort(target->port);
  if (!port) return fail(Error::Kind::system, context + "invalid port");

  auto addrs = options.resolve
                   ? options.resolve(target->host, options.deadline, options.cancelWatch)
                   : systemResolve(target->host, options.deadline, options.cancelWatch);
  if (!addrs) return std::unexpected(Error{addrs.error().kind, context + addrs.error().message});

  std::optional<Error> first;
  for (const IpAddr& ip : *addrs) {
    // The test sees the address exactly as it would be connected to, read
    // back from its text form, so nothing the resolver returns slips past it.
    const auto text = splitHostPort(joinHostPort(ip.toString(), target->port));
    const auto parsed = text ? IpAddr::parse(text->host) : std::nullopt;
    Result<ConnPtr> attempt = fail(Error::Kind::notLocal, context + "not on the local network");
    if (parsed && (!options.allow || options.allow(*parsed))) {
      attempt = dialOne(*parsed, *port, options.deadline, options.cancelWatch);
      if (!attempt) attempt.error().message = context + attempt.error().message;
    }
    if (attempt) return attempt;
    if (!first) first = attempt.error();
    const auto kind = attempt.error().kind;
    if (kind == Error::Kind::timeout || kind == Error::Kind::cancelled) break;
  }
  if (!first) return fail(Error::Kind::resolve, context + "no addresses");
  return std::unexpected(*first);
}

}  // namespace kelvane::net
