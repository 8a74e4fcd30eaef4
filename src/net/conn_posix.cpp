#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "net/conn.h"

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
      writeDeadline_(kNoDeadline.time_since_epoch().count()) {
  setNonBlocking(socket_);
}

Conn::~Conn() {
  closeSocket(socket_);
}

void Conn::close() {
  if (!closed_.exchange(true)) shutdownSocket(socket_);
}

Result<std::size_t> Conn::read(std::span<char> into) {
  for (;;) {
    if (closed()) return std::unexpected(closedError());
    const ssize_t n = ::recv(socket_, into.data(), into.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      if (closed()) return std::unexpected(closedError());
      return fail(Error::Kind::eof, "EOF");
    }
    const int code = errno;
    if (interrupted(code)) continue;
    if (!wouldBlock(code)) {
      if (closed()) return std::unexpected(closedError());
      return std::unexpected(systemError("read", code));
    }
    switch (waitSocket(socket_, Wait::read, toDeadline(readDeadline_.load()))) {
      case Ready::timeout:
        return std::unexpected(timeoutError("read"));
      case Ready::error:
        return std::unexpected(systemError("poll", lastSocketError()));
      default:
        break;
    }
  }
}

Result<void> Conn::write(std::string_view data) {
  return writev(data, {});
}

Result<void> Conn::writev(std::string_view first, std::string_view second) {
  iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(second.data()), second.size()}};
  iovec* next = parts;
  int count = 2;
  auto skipEmpty = [&] {
    while (count > 0 && next->iov_len == 0) {
      ++next;
      --count;
    }
  };
  skipEmpty();
  while (count > 0) {
    if (closed()) return std::unexpected(closedError());
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(socket_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      const int code = errno;
      if (interrupted(code)) continue;
      if (!wouldBlock(code)) {
        if (closed()) return std::unexpected(closedError());
        return std::unexpected(systemError("write", code));
      }
      switch (waitSocket(socket_, Wait::write, toDeadline(writeDeadline_.load()))) {
        case Ready::timeout:
          return std::unexpected(timeoutError("write"));
        case Ready::error:
          return std::unexpected(systemError("poll", lastSocketError()));
        default:
          break;
      }
      continue;
    }
    auto done = static_cast<std::size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
    skipEmpty();
  }
  return {};
}

Result<std::pair<ConnPtr, ConnPtr>> connPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(systemError("socketpair", errno));
  }
  return std::pair{std::make_shared<Conn>(fds[0]), std::make_shared<Conn>(fds[1])};
}

}  // namespace kelvane::net
