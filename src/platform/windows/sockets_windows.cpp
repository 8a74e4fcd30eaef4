// clang-format off
#include "platform/windows/win32.h"
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/sockets.h"
#include "platform/windows/wide.h"

namespace kelvane::platform {

namespace {

SOCKET sock(SocketHandle s) {
  return static_cast<SOCKET>(s);
}

SocketHandle handle(SOCKET s) {
  return s == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(s);
}

// Winsock must be started before any other call; one start for the process,
// made by whichever call comes first and undone at exit.
class WinsockSession {
 public:
  WinsockSession() {
    WSADATA data;
    status_ = ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockSession() {
    if (status_ == 0) ::WSACleanup();
  }
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
  int status() const { return status_; }

 private:
  int status_ = 0;
};

// False (with the code in lastError) when Winsock could not be started.
bool winsockReady() {
  static const WinsockSession session;
  if (session.status() == 0) return true;
  ::WSASetLastError(session.status());
  return false;
}

// Keeps the last error across the clean-up after a failure.
void closeKeepingError(SOCKET s) {
  const int code = ::WSAGetLastError();
  ::closesocket(s);
  ::WSASetLastError(code);
}

bool setOption(SOCKET s, int level, int name, int value) {
  return ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// Children started by the program must not hold its sockets open.
void notInherited(SOCKET s) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

struct SockAddr {
  sockaddr_storage storage{};
  int length = 0;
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
      in6->sin6_scope_id = ::if_nametoindex(e.zone.c_str());
      if (in6->sin6_scope_id == 0) {
        in6->sin6_scope_id = static_cast<ULONG>(std::strtoul(e.zone.c_str(), nullptr, 10));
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

std::optional<Endpoint> localEnd(SOCKET s) {
  sockaddr_storage bound{};
  int boundLen = sizeof bound;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0) return std::nullopt;
  return fromSockAddr(reinterpret_cast<const sockaddr*>(&bound));
}

bool sameEnd(const Endpoint& a, const Endpoint& b) {
  return a.v4 == b.v4 && a.bytes == b.bytes && a.port == b.port;
}

struct AddrInfoList {
  ADDRINFOW* list = nullptr;
  AddrInfoList() = default;
  AddrInfoList(const AddrInfoList&) = delete;
  AddrInfoList& operator=(const AddrInfoList&) = delete;
  ~AddrInfoList() {
    if (list != nullptr) ::FreeAddrInfoW(list);
  }
};

// Owns a socket until released: the early returns of socketPair close what
// they opened.
class OwnedSocket {
 public:
  explicit OwnedSocket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  ~OwnedSocket() {
    if (s_ != INVALID_SOCKET) closeKeepingError(s_);
  }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  void reset(SOCKET s) {
    if (s_ != INVALID_SOCKET) closeKeepingError(s_);
    s_ = s;
  }
  SOCKET get() const { return s_; }
  SOCKET release() { return std::exchange(s_, INVALID_SOCKET); }

 private:
  SOCKET s_;
};

// How long socketPair waits for its own loopback connection; it is local
// and immediate unless something is badly wrong.
constexpr int kPairWaitMs = 5000;
// Connections from elsewhere that socketPair drops before giving up.
constexpr int kPairStrangers = 8;

// WSAPoll misses a shutdown made while it waits, and under Wine a read wait
// begun after one, so a long wait is cut into slices that look for it: the
// bound on how late a close wakes a reader if cancelling its wait missed.
constexpr int kPollSliceMs = 500;

// Whether the socket was shut down for reading here; keeps the last error.
bool shutDownHere(SOCKET s) {
  const int code = ::WSAGetLastError();
  char byte = 0;
  const bool down =
      ::recv(s, &byte, 1, MSG_PEEK) == SOCKET_ERROR && ::WSAGetLastError() == WSAESHUTDOWN;
  ::WSASetLastError(code);
  return down;
}

bool waitOne(SOCKET s, SHORT events) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = events;
  const int n = ::WSAPoll(&p, 1, kPairWaitMs);
  if (n == 0) ::WSASetLastError(WSAETIMEDOUT);
  return n > 0;
}

}  // namespace

int lastError() {
  return ::WSAGetLastError();
}
std::string errorMessage(int code) {
  return windows::systemMessage(static_cast<unsigned long>(code));
}
bool wouldBlock(int code) {
  return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS;
}
bool interrupted(int code) {
  return code == WSAEINTR;
}
bool timedOut(int code) {
  return code == WSAETIMEDOUT;
}
// Winsock reports a connection that went away while queued for accept as a
// reset, where POSIX says aborted.
bool connectionAborted(int code) {
  return code == WSAECONNABORTED || code == WSAECONNRESET;
}
bool outOfResources(int code) {
  return code == WSAEMFILE || code == WSAENOBUFS;
}

// Sockets are kernel handles, not C runtime descriptors: no per-process
// limit applies to them beyond memory.
void raiseDescriptorLimit() {}

std::optional<std::size_t> descriptorLimit() {
  return std::nullopt;
}

bool parseNumeric(std::string_view text, bool v4, std::span<std::uint8_t, 16> out) {
  if (!winsockReady()) return false;
  const std::string host(text);
  return ::inet_pton(v4 ? AF_INET : AF_INET6, host.c_str(), out.data()) == 1;
}

std::string formatNumeric(std::span<const std::uint8_t, 16> bytes, bool v4) {
  if (!winsockReady()) return {};
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

SocketHandle openStream(bool v4) {
  if (!winsockReady()) return kInvalidSocket;
  const int family = v4 ? AF_INET : AF_INET6;
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // Windows 7 before its first service pack does not know the flag.
  if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
    s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) notInherited(s);
  }
  if (s == INVALID_SOCKET) return kInvalidSocket;
  // An IPv6 socket takes IPv4 too, as on Linux; Windows' default is
  // IPv6 only.
  if (!v4) setOption(s, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  if (!setNonBlocking(handle(s))) {
    closeKeepingError(s);
    return kInvalidSocket;
  }
  return handle(s);
}

bool setNonBlocking(SocketHandle s) {
  u_long on = 1;
  return ::ioctlsocket(sock(s), FIONBIO, &on) == 0;
}

void setNoDelay(SocketHandle s) {
  setOption(sock(s), IPPROTO_TCP, TCP_NODELAY, 1);
}

void closeSocket(SocketHandle s) {
  if (s != kInvalidSocket) ::closesocket(sock(s));
}

// A WSAPoll already waiting on the socket does not see a shutdown made here
// (Wine: never for reading); cancelling the socket's pending I/O ends it.
void shutdownBoth(SocketHandle s) {
  ::shutdown(sock(s), SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(sock(s)), nullptr);
}

void shutdownSend(SocketHandle s) {
  ::shutdown(sock(s), SD_SEND);
}

// Windows has no socketpair: a loopback connection stands in, made through
// a listener that lives only for it. Anyone on the machine may connect to
// that listener in between, so the accepted end is taken only when its peer
// is this pair's own connecting socket.
bool socketPair(SocketHandle (&pair)[2]) {
  const SocketHandle listenHandle = openStream(true);
  if (listenHandle == kInvalidSocket) return false;
  OwnedSocket listener(sock(listenHandle));
  Endpoint loopback;
  loopback.v4 = true;
  loopback.bytes[0] = 127;
  loopback.bytes[3] = 1;
  const SockAddr at = toSockAddr(loopback);
  if (!setOption(listener.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1) ||
      ::bind(listener.get(), at.get(), at.length) != 0 ||
      ::listen(listener.get(), kPairStrangers + 1) != 0) {
    return false;
  }
  loopback.port = boundPort(handle(listener.get()));

  const SocketHandle connectHandle = openStream(true);
  if (connectHandle == kInvalidSocket) return false;
  OwnedSocket connecting(sock(connectHandle));
  const auto started = connectStart(handle(connecting.get()), loopback);
  if (!started) {
    ::WSASetLastError(started.error());
    return false;
  }
  if (!*started) {
    if (!waitOne(connecting.get(), POLLWRNORM)) return false;
    if (const int code = connectResult(handle(connecting.get())); code != 0) {
      ::WSASetLastError(code);
      return false;
    }
  }
  const auto ours = localEnd(connecting.get());
  if (!ours) return false;

  OwnedSocket accepted;
  for (int strangers = 0;; ++strangers) {
    if (strangers > kPairStrangers) {
      ::WSASetLastError(WSAECONNREFUSED);
      return false;
    }
    if (!waitOne(listener.get(), POLLRDNORM)) return false;
    sockaddr_storage peer{};
    int peerLen = sizeof peer;
    accepted.reset(::accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peerLen));
    if (accepted.get() == INVALID_SOCKET) {
      const int code = ::WSAGetLastError();
      if (wouldBlock(code) || connectionAborted(code)) continue;
      return false;
    }
    if (sameEnd(fromSockAddr(reinterpret_cast<const sockaddr*>(&peer)), *ours)) break;
  }
  notInherited(accepted.get());
  // A local pair carries small messages: Nagle would hold them back.
  setNoDelay(handle(accepted.get()));
  setNoDelay(handle(connecting.get()));
  pair[0] = handle(connecting.release());
  pair[1] = handle(accepted.release());
  return true;
}

std::expected<bool, int> connectStart(SocketHandle s, const Endpoint& to) {
  const SockAddr addr = toSockAddr(to);
  if (::connect(sock(s), addr.get(), addr.length) == 0) return true;
  const int code = ::WSAGetLastError();
  if (code == WSAEWOULDBLOCK || code == WSAEINTR) return false;
  return std::unexpected(code);
}

int connectResult(SocketHandle s) {
  int soError = 0;
  int soLen = sizeof soError;
  if (::getsockopt(sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &soLen) != 0) {
    return ::WSAGetLastError();
  }
  return soError;
}

// Exclusive use rather than address reuse: on Windows, SO_REUSEADDR would
// let a second listener take over a port that is in use, and the port
// decides which instance runs.
int bindListen(SocketHandle s, const Endpoint& at) {
  const SockAddr addr = toSockAddr(at);
  setOption(sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
  if (::bind(sock(s), addr.get(), addr.length) != 0 || ::listen(sock(s), SOMAXCONN) != 0) {
    return -1;
  }
  return 0;
}

std::uint16_t boundPort(SocketHandle s) {
  const auto bound = localEnd(sock(s));
  return bound ? bound->port : 0;
}

SocketHandle acceptWaiting(SocketHandle listener, SocketHandle wake, int timeoutMs) {
  // A wait in poll: Winsock's blocking accept has no time limit.
  const PollResult polled = pollOnce(listener, Wait::read, timeoutMs, wake, Watch::readable);
  if (polled.count < 0) return kInvalidSocket;
  if (polled.count == 0) {
    ::WSASetLastError(WSAETIMEDOUT);
    return kInvalidSocket;
  }
  if (!polled.ready) {
    ::WSASetLastError(WSAEINTR);  // woken: the caller looks why
    return kInvalidSocket;
  }
  const SOCKET s = ::accept(sock(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET || !setNonBlocking(handle(s))) {
    if (s != INVALID_SOCKET) closeKeepingError(s);
    return kInvalidSocket;
  }
  notInherited(s);
  setNoDelay(handle(s));
  return handle(s);
}

std::ptrdiff_t receive(SocketHandle s, std::span<char> into) {
  const int size = static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX));
  return ::recv(sock(s), into.data(), size, 0);
}

std::ptrdiff_t sendGathered(SocketHandle s, std::span<const std::string_view> parts) {
  constexpr std::size_t kMaxParts = 4;
  constexpr std::size_t kMaxPart = ULONG_MAX;
  WSABUF buffers[kMaxParts];
  DWORD count = 0;
  for (const auto part : parts.first(std::min(parts.size(), kMaxParts))) {
    buffers[count].buf = const_cast<char*>(part.data());
    buffers[count].len = static_cast<ULONG>(std::min(part.size(), kMaxPart));
    ++count;
    if (part.size() > kMaxPart) break;
  }
  DWORD sent = 0;
  if (::WSASend(sock(s), buffers, count, &sent, 0, nullptr, nullptr) != 0) return -1;
  return static_cast<std::ptrdiff_t>(sent);
}

PollResult pollOnce(SocketHandle s, Wait what, int timeoutMs, SocketHandle other, Watch otherFor) {
  WSAPOLLFD fds[2] = {};
  fds[0].fd = sock(s);
  fds[0].events = what == Wait::read ? POLLRDNORM : POLLWRNORM;
  // WSAPoll reports a peer's close as POLLHUP without being asked, and data
  // waiting is no hang-up: nothing is asked for then. (Wine reports the
  // close only once the data before it has been read.)
  fds[1].fd = sock(other);
  fds[1].events = otherFor == Watch::hangUp ? 0 : POLLRDNORM;
  const ULONG count = other == kInvalidSocket ? 1 : 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  PollResult out;
  for (;;) {
    int wait = kPollSliceMs;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kPollSliceMs));
    }
    out.count = ::WSAPoll(fds, count, wait);
    if (out.count > 0) break;
    if (out.count < 0 && ::WSAGetLastError() != WSA_OPERATION_ABORTED) return out;
    // A slice passed, or shutdownBoth cancelled the wait: a socket shut down
    // here is ready (its next call fails at once).
    out.count = 1;
    if (shutDownHere(fds[0].fd)) {
      out.ready = true;
      return out;
    }
    if (count == 2 && shutDownHere(fds[1].fd)) {
      out.watched = true;
      return out;
    }
    out.count = 0;
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return out;
  }
  const SHORT ends = otherFor == Watch::hangUp ? (POLLHUP | POLLERR | POLLNVAL) : ~0;
  out.watched = count == 2 && (fds[1].revents & ends) != 0;
  out.ready = fds[0].revents != 0;
  return out;
}

std::expected<WakeHandle, int> WakeHandle::create() {
  SocketHandle pair[2];
  if (!socketPair(pair)) return std::unexpected(lastError());
  return WakeHandle(pair[0], pair[1]);
}

WakeHandle::WakeHandle(WakeHandle&& other) noexcept
    : waitEnd_(other.waitEnd_), signalEnd_(other.signalEnd_) {
  other.waitEnd_ = kInvalidSocket;
  other.signalEnd_ = kInvalidSocket;
}

WakeHandle::~WakeHandle() {
  closeSocket(waitEnd_);
  closeSocket(signalEnd_);
}

void WakeHandle::signal() {
  const char byte = 0;
  ::send(sock(signalEnd_), &byte, 1, 0);
}

std::expected<std::vector<Endpoint>, std::string> resolveName(const std::string& host) {
  if (!winsockReady()) return std::unexpected(errorMessage(lastError()));
  const auto wide = windows::toWide(host);
  if (!wide) return std::unexpected(std::string("invalid host name"));
  ADDRINFOW hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  AddrInfoList result;
  const int status = ::GetAddrInfoW(wide->c_str(), nullptr, &hints, &result.list);
  if (status != 0) return std::unexpected(errorMessage(status));
  std::vector<Endpoint> out;
  for (const ADDRINFOW* ai = result.list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
      out.push_back(fromSockAddr(ai->ai_addr));
      out.back().port = 0;
    }
  }
  return out;
}

}  // namespace kelvane::platform
