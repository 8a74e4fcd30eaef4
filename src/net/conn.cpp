#include "net/conn.h"

#include <algorithm>
#include <array>
#include <vector>

namespace kelvane::net {

namespace {

Error closedError() {
  return Error{Error::Kind::closed, "use of closed network connection"};
}
Error timeoutError(std::string_view op) {
  return Error{Error::Kind::timeout, std::string(op) + ": i/o timeout"};
}

}  // namespace

Conn::Conn(SocketHandle socket)
    : socket_(socket),
      readDeadline_(kNoDeadline.time_since_epoch().count()),
      writeDeadline_(kNoDeadline.time_since_epoch().count()) {}

Conn::~Conn() {
  platform::closeSocket(socket_);
}

void Conn::close() {
  if (!closed_.exchange(true)) platform::shutdownBoth(socket_);
}

Result<std::size_t> Conn::read(std::span<char> into) {
  for (;;) {
    if (closed()) return std::unexpected(closedError());
    const std::ptrdiff_t n = platform::receive(socket_, into);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      if (closed()) return std::unexpected(closedError());
      return fail(Error::Kind::eof, "EOF");
    }
    const int code = platform::lastError();
    if (platform::interrupted(code)) continue;
    if (!platform::wouldBlock(code)) {
      if (closed()) return std::unexpected(closedError());
      return std::unexpected(systemError("read", code));
    }
    switch (waitSocket(socket_, Wait::read, toDeadline(readDeadline_.load()))) {
      case Ready::timeout:
        return std::unexpected(timeoutError("read"));
      case Ready::error:
        return std::unexpected(systemError("poll", platform::lastError()));
      default:
        break;
    }
  }
}

Result<void> Conn::write(std::string_view data) {
  return writeParts(std::span(&data, 1));
}

Result<void> Conn::writeParts(std::span<const std::string_view> given) {
  // Short lists (a frame's head and its pieces) need no allocation.
  std::array<std::string_view, 8> few;
  std::vector<std::string_view> many;
  std::span<std::string_view> parts;
  if (given.size() <= few.size()) {
    parts = std::span(few).first(std::copy(given.begin(), given.end(), few.begin()) - few.begin());
  } else {
    many.assign(given.begin(), given.end());
    parts = many;
  }
  std::size_t next = 0;
  auto skipEmpty = [&] {
    while (next < parts.size() && parts[next].empty()) ++next;
  };
  skipEmpty();
  while (next < parts.size()) {
    if (closed()) return std::unexpected(closedError());
    const std::ptrdiff_t n = platform::sendGathered(socket_, std::span(parts).subspan(next));
    if (n < 0) {
      const int code = platform::lastError();
      if (platform::interrupted(code)) continue;
      if (!platform::wouldBlock(code)) {
        if (closed()) return std::unexpected(closedError());
        return std::unexpected(systemError("write", code));
      }
      switch (waitSocket(socket_, Wait::write, toDeadline(writeDeadline_.load()))) {
        case Ready::timeout:
          return std::unexpected(timeoutError("write"));
        case Ready::error:
          return std::unexpected(systemError("poll", platform::lastError()));
        default:
          break;
      }
      continue;
    }
    auto done = static_cast<std::size_t>(n);
    while (next < parts.size() && done >= parts[next].size()) {
      done -= parts[next].size();
      ++next;
    }
    if (next < parts.size()) parts[next].remove_prefix(done);
    skipEmpty();
  }
  return {};
}

Result<std::pair<ConnPtr, ConnPtr>> connPair() {
  SocketHandle pair[2];
  if (!platform::socketPair(pair)) {
    return std::unexpected(systemError("socketpair", platform::lastError()));
  }
  if (!platform::setNonBlocking(pair[0]) || !platform::setNonBlocking(pair[1])) {
    const int code = platform::lastError();
    platform::closeSocket(pair[0]);
    platform::closeSocket(pair[1]);
    return std::unexpected(systemError("socketpair", code));
  }
  return std::pair{std::make_shared<Conn>(pair[0]), std::make_shared<Conn>(pair[1])};
}

}  // namespace kelvane::net
