#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include "platform/splice.h"

namespace kelvane::platform {

namespace {

// Pipe capacities to try, largest first. A bigger pipe moves more per
// splice, which cuts the CPU per byte by about a third from 256 KiB to
// 1 MiB; the kernel refuses large pipes once a user holds many, and the
// pipe keeps what it got.
constexpr int kPipeSizes[] = {1024 * 1024, 256 * 1024};

struct Pipe {
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }

  int fds[2] = {-1, -1};
};

// splice has no MSG_NOSIGNAL: writing into a socket whose peer is gone
// raises SIGPIPE, which would end the process. The signal is held back for
// this thread while copying, and a pending one is taken before unblocking.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlocked() {
    const timespec none{};
    while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
};

}  // namespace

// Members in this order: the signal is unblocked before the pipe closes.
struct SocketSplice::State {
  Pipe pipe;
  SigpipeBlocked quiet;
  std::size_t chunk = 4096;
};

SocketSplice::SocketSplice(std::unique_ptr<State> state) : state_(std::move(state)) {}
SocketSplice::~SocketSplice() = default;

std::unique_ptr<SocketSplice> SocketSplice::open(SocketHandle to) {
  auto state = std::make_unique<State>();
  if (::pipe2(state->pipe.fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  for (const int size : kPipeSizes) {
    if (::fcntl(state->pipe.fds[1], F_SETPIPE_SZ, size) >= 0) break;
  }
  const int capacity = ::fcntl(state->pipe.fds[1], F_GETPIPE_SZ);
  if (capacity > 0) state->chunk = static_cast<std::size_t>(capacity);
  // The pipe already holds what waits to be sent, so the socket's send queue
  // is held to as much (the kernel doubles the value given). Left to grow,
  // it reaches megabytes per connection, and with many sessions the bytes
  // in flight no longer fit the CPU caches (docs/benchmarks.md measures it).
  if (capacity > 0) {
    const int sendBuffer = capacity / 2;
    ::setsockopt(static_cast<int>(to), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  }
  return std::unique_ptr<SocketSplice>(new SocketSplice(std::move(state)));
}

std::size_t SocketSplice::chunk() const {
  return state_->chunk;
}

std::ptrdiff_t SocketSplice::fill(SocketHandle from, std::size_t most) {
  return ::splice(static_cast<int>(from), nullptr, state_->pipe.fds[1], nullptr,
                  std::min(most, state_->chunk), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
}

std::ptrdiff_t SocketSplice::drain(SocketHandle to, std::size_t held) {
  return ::splice(state_->pipe.fds[0], nullptr, static_cast<int>(to), nullptr, held,
                  SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
}

}  // namespace kelvane::platform
