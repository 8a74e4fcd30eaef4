#include "net/socket.h"

#include <string>

namespace kelvane::net {

Error systemError(std::string_view op, int code) {
  std::string text(op);
  text += ": ";
  text += platform::errorMessage(code);
  return Error{platform::timedOut(code) ? Error::Kind::timeout : Error::Kind::system,
               std::move(text)};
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
  for (;;) {
    const auto polled = platform::pollOnce(s, what, pollTimeoutMs(deadline), watch);
    if (polled.count < 0) {
      if (platform::interrupted(platform::lastError())) continue;
      return Ready::error;
    }
    if (polled.watched) return Ready::watchHungUp;
    if (polled.ready) return Ready::ready;
    if (polled.count == 0 && pollTimeoutMs(deadline) == 0) return Ready::timeout;
  }
}

FirstReadable waitReadable(SocketHandle first, SocketHandle second) {
  for (;;) {
    const auto polled =
        platform::pollOnce(first, Wait::read, -1, second, platform::Watch::readable);
    if (polled.count < 0) {
      if (platform::interrupted(platform::lastError())) continue;
      return FirstReadable::error;
    }
    if (polled.ready) return FirstReadable::first;
    if (polled.watched) return FirstReadable::second;
  }
}

}  // namespace kelvane::net
