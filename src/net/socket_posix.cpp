#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "net/socket.h"

namespace kelvane::net {

Error systemError(std::string_view op, int code) {
  std::string text(op);
  text += ": ";
  text += std::system_category().message(code);  // strerror is not thread-safe
  return Error{code == ETIMEDOUT ? Error::Kind::timeout : Error::Kind::system, std::move(text)};
}

void closeSocket(SocketHandle s) {
  if (s != kInvalidSocket) ::close(s);
}

bool setNonBlocking(SocketHandle s) {
  const int flags = ::fcntl(s, F_GETFL, 0);
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

void shutdownSocket(SocketHandle s) {
  ::shutdown(s, SHUT_RDWR);
}
void shutdownWrite(SocketHandle s) {
  ::shutdown(s, SHUT_WR);
}

int lastSocketError() {
  return errno;
}
bool wouldBlock(int code) {
  return code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS;
}
bool interrupted(int code) {
  return code == EINTR;
}

int pollTimeoutMs(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Round up so a wait never ends just before its deadline and spins.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

Ready waitSocket(SocketHandle s, Wait what, Deadline deadline, SocketHandle watch) {
  pollfd fds[2] = {};
  fds[0].fd = s;
  fds[0].events = what == Wait::read ? POLLIN : POLLOUT;
  fds[1].fd = watch;
  fds[1].events = POLLRDHUP;
  const nfds_t count = watch == kInvalidSocket ? 1 : 2;
  for (;;) {
    const int n = ::poll(fds, count, pollTimeoutMs(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Ready::error;
    }
    if (count == 2 && (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      return Ready::watchHungUp;
    }
    if (fds[0].revents != 0) return Ready::ready;
    if (n == 0 && pollTimeoutMs(deadline) == 0) return Ready::timeout;
  }
}

}  // namespace kelvane::net
