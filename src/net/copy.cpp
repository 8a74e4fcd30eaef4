#include "net/copy.h"

#include <string>

#include "platform/splice.h"

namespace kelvane::net {

namespace {

constexpr std::size_t kChunk = std::size_t{256} * 1024;

void copyThroughBuffer(Reader& from, Stream& to) {
  std::string buf(kChunk, '\0');
  for (;;) {
    auto n = from.read(buf);
    if (!n || !to.write(std::string_view(buf.data(), *n))) return;
  }
}

bool writeBuffered(Reader& from, Stream& to) {
  const std::string_view early = from.buffered();
  if (early.empty()) return true;
  if (!to.write(early)) return false;
  from.consume(early.size());
  return true;
}

// Moves `held` bytes out of the splice into `to`. False when `to` failed.
bool drainSplice(platform::SocketSplice& splice, std::size_t held, Conn& to) {
  while (held > 0) {
    const std::ptrdiff_t m = splice.drain(to.handle(), held);
    if (m > 0) {
      held -= static_cast<std::size_t>(m);
      continue;
    }
    const int code = m < 0 ? platform::lastError() : 0;
    const bool retry =
        m < 0 && (platform::interrupted(code) ||
                  (platform::wouldBlock(code) && !to.closed() &&
                   waitSocket(to.handle(), Wait::write, kNoDeadline) == Ready::ready));
    if (!retry) return false;
  }
  return true;
}

}  // namespace

void copyStreamBuffered(Reader& from, Stream& to) {
  if (writeBuffered(from, to)) copyThroughBuffer(from, to);
}

void copyStream(Reader& from, Conn& to) {
  if (!writeBuffered(from, to)) return;
  // Only from a socket can the kernel move the bytes itself.
  auto* source = dynamic_cast<Conn*>(&from.stream());
  if (source == nullptr) return copyThroughBuffer(from, to);
  // The first bytes pass through the reader's buffer and the splice is set
  // up behind them, so a connection that ends before sending anything (a
  // page that only opened and closed a session) costs no pipe.
  if (!from.fill() || !writeBuffered(from, to)) return;
  // A splice moves pages between the sockets through the kernel: no copy
  // into this process and back, which halves the CPU spent per byte.
  const auto splice = platform::SocketSplice::open(to.handle());
  if (!splice) return copyThroughBuffer(from, to);
  const std::size_t chunk = splice->chunk();
  const SocketHandle in = source->handle();
  bool drained = false;  // the last fill emptied the socket's queue
  for (;;) {
    if (source->closed() || to.closed()) return;
    // Small messages leave the queue empty: waiting first saves the fill
    // that would only say so, a system call per message and hop.
    if (drained && waitSocket(in, Wait::read, kNoDeadline) != Ready::ready) return;
    const std::ptrdiff_t n = splice->fill(in);
    if (n == 0) return;
    if (n < 0) {
      const int code = platform::lastError();
      if (platform::interrupted(code)) continue;
      drained = platform::wouldBlock(code);
      if (drained) continue;
      return;
    }
    drained = static_cast<std::size_t>(n) < chunk;
    if (!drainSplice(*splice, static_cast<std::size_t>(n), to)) return;
  }
}

}  // namespace kelvane::net
