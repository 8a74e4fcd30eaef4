#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "platform/end_requests.h"

namespace kelvane::platform {

namespace {

// The signals are blocked in every thread and read from a descriptor, so
// no handler runs at an arbitrary point of the program. They stay blocked
// to the end: a second request while the program ends changes nothing.
// Child processes get the default mask back (see launcher.cpp).
class SignalEnds final : public EndRequests {
 public:
  SignalEnds(int signals, int cancel) : signals_(signals), cancel_(cancel) {}
  ~SignalEnds() override {
    if (signals_ >= 0) ::close(signals_);
    if (cancel_ >= 0) ::close(cancel_);
  }
  SignalEnds(const SignalEnds&) = delete;
  SignalEnds& operator=(const SignalEnds&) = delete;

  std::optional<EndCause> wait() override {
    std::array<pollfd, 2> fds = {pollfd{.fd = cancel_, .events = POLLIN, .revents = 0},
                                 pollfd{.fd = signals_, .events = POLLIN, .revents = 0}};
    const nfds_t count = signals_ >= 0 ? 2 : 1;
    for (;;) {
      if (::poll(fds.data(), count, -1) < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (fds[0].revents != 0) return std::nullopt;
      signalfd_siginfo info{};
      if (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        return info.ssi_signo == SIGINT ? EndCause::interrupted : EndCause::terminated;
      }
    }
  }

  void cancel() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(cancel_, &one, sizeof one);
  }

 private:
  int signals_;  // -1 when the signals keep their default
  int cancel_;
};

}  // namespace

std::unique_ptr<EndRequests> EndRequests::open() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGTERM);
  ::sigaddset(&set, SIGINT);
  int signals = -1;
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0) {
    signals = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  const int cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return std::make_unique<SignalEnds>(signals, cancel);
}

}  // namespace kelvane::platform
