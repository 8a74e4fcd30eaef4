#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "net/copy.h"

namespace kelvane::net {

namespace {

constexpr std::size_t kChunk = std::size_t{256} * 1024;
// Pipe capacities to try, largest first. A bigger pipe moves more per
// splice, which cuts the CPU per byte by about a third from 256 KiB to
// 1 MiB; the kernel refuses large pipes once a user holds many, and the
// pipe keeps what it got.
constexpr int kPipeSizes[] = {1024 * 1024, 256 * 1024};

void copyThroughBuffer(Reader& from, Conn& to) {
  std::string buf(kChunk, '\0');
  for (;;) {
    auto n = from.read(buf);
    if (!n || !to.write(std::string_view(buf.data(), *n))) return;
  }
}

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

// Moves `held` bytes out of the pipe into `to`. False when `to` failed.
bool drainPipe(const Pipe& p, std::size_t held, Conn& to) {
  while (held > 0) {
    const ssize_t m =
        ::splice(p.fds[0], nullptr, to.handle(), nullptr, held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (m > 0) {
      held -= static_cast<std::size_t>(m);
      continue;
    }
    const bool retry =
        m < 0 &&
        (errno == EINTR || (errno == EAGAIN && !to.closed() &&
                            waitSocket(to.handle(), Wait::write, kNoDeadline) == Ready::ready));
    if (!retry) return false;
  }
  return true;
}

}  // namespace

void copyStream(Reader& from, Conn& to) {
  const std::string_view early = from.buffered();
  if (!early.empty()) {
    if (!to.write(early)) return;
    from.consume(early.size());
  }
  // Only from a socket can the kernel move the bytes itself.
  auto* source = dynamic_cast<Conn*>(&from.stream());
  if (source == nullptr) return copyThroughBuffer(from, to);
  // splice moves pages between the sockets through a kernel pipe: no copy
  // into this process and back, which halves the CPU spent per byte.
  Pipe p;
  const SigpipeBlocked quiet;
  if (::pipe2(p.fds, O_CLOEXEC | O_NONBLOCK) != 0) return copyThroughBuffer(from, to);
  for (const int size : kPipeSizes) {
    if (::fcntl(p.fds[1], F_SETPIPE_SZ, size) >= 0) break;
  }
  const int capacity = ::fcntl(p.fds[1], F_GETPIPE_SZ);
  const auto chunk = static_cast<std::size_t>(capacity > 0 ? capacity : 4096);
  // The pipe already holds what waits to be sent, so the socket's send queue
  // is held to as much (the kernel doubles the value given). Left to grow,
  // it reaches megabytes per connection, and with many sessions the bytes
  // in flight no longer fit the CPU caches: 100 sessions then cost the
  // machine about 1.5 times the CPU per byte.
  if (capacity > 0) {
    const int sendBuffer = capacity / 2;
    ::setsockopt(to.handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  }
  const int in = source->handle();
  bool drained = false;  // the last splice emptied the socket's queue
  for (;;) {
    if (source->closed() || to.closed()) return;
    // Small messages leave the queue empty: waiting first saves the splice
    // that would only say so, a system call per message and hop.
    if (drained && waitSocket(in, Wait::read, kNoDeadline) != Ready::ready) return;
    const ssize_t n =
        ::splice(in, nullptr, p.fds[1], nullptr, chunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      drained = errno == EAGAIN;
      if (drained) continue;
      return;
    }
    drained = static_cast<std::size_t>(n) < chunk;
    if (!drainPipe(p, static_cast<std::size_t>(n), to)) return;
  }
}

}  // namespace kelvane::net
