/*
 * Relays one direction of a WebSocket session in a loop: wait for the source, then move bytes
 * through a buffer or, for large payloads, by splicing. Both paths report what they moved to one
 * FrameCursor, which so knows whether the output stands between two frames. Only there may the
 * goodbye go; sending it sets said_, after which nothing more is written and the source is read
 * just to find its close frame.
 */
#include "relay/frame_copy.h"

#include <algorithm>
#include <memory>
#include <string>

#include "platform/splice.h"
#include "relay/frame_cursor.h"

namespace kelvane::relay {

namespace {

constexpr std::size_t kChunk = std::size_t{256} * 1024;
// Payloads at least this long move inside the kernel where the OS can; the
// headers, and small frames whole, pass through this process to be read.
constexpr std::uint64_t kSpliceFrom = std::uint64_t{64} * 1024;

class FrameCopy {
 public:
  FrameCopy(net::Reader& from, net::Conn& to, const Leaving& leaving, std::string_view goodbye)
      : from_(from),
        to_(to),
        source_(dynamic_cast<net::Conn*>(&from.stream())),
        leaving_(leaving),
        goodbye_(goodbye) {}

  // The passed bytes are only counted here: if they end inside a frame, the goodbye must wait for
  // the rest of it.
  void run(std::size_t passed) {
    (void)cursor_.follow(from_.buffered().substr(0, passed));
    from_.consume(passed);
    std::string buf(kChunk, '\0');
    for (;;) {
      if (to_.closed() || (source_ != nullptr && source_->closed())) return;
      if (!said_ && asked() && cursor_.atBoundary()) {
        // Nothing follows the goodbye; what the source still sends is
        // awaited only for its close frame.
        said_ = true;
        if (!to_.write(goodbye_)) return;
      }
      if (from_.buffered().empty()) {
        const Source source = waitForSource();
        if (source == Source::failed) return;
        // Back to the top, where asked() is looked at again: between frames the goodbye goes out
        // at once, inside one the loop waits for the remainder.
        if (source == Source::woken) continue;
      }
      if (!said_ && bigPayload()) {
        if (!splicePayload()) return;
        continue;
      }
      auto n = from_.read(buf);
      if (!n) return;
      if (!pass(std::string_view(buf.data(), *n))) return;
    }
  }

 private:
  bool asked() const { return leaving_.asked != nullptr && leaving_.asked->load(); }

  enum class Source : std::uint8_t { readable, woken, failed };
  // Until the program ends, its end wakes the wait too; after, only the
  // source can.
  Source waitForSource() {
    if (source_ == nullptr) return Source::readable;
    // The wake socket stays readable once signalled, so watching it further would return at once
    // each time and spin.
    if (asked() || leaving_.wake == net::kInvalidSocket) {
      return net::waitSocket(source_->handle(), net::Wait::read, net::kNoDeadline) ==
                     net::Ready::ready
                 ? Source::readable
                 : Source::failed;
    }
    switch (net::waitReadable(source_->handle(), leaving_.wake)) {
      case net::FirstReadable::first:
        return Source::readable;
      case net::FirstReadable::second:
        return Source::woken;
      case net::FirstReadable::error:
        break;
    }
    return Source::failed;
  }

  // Forwards `bytes`; past the goodbye, drops them. False once done.
  bool pass(std::string_view bytes) {
    while (!bytes.empty()) {
      const bool cut = said_ || asked();
      // When cutting, follow stops after each frame. Once said_ is set this also keeps a close
      // frame from being hidden by a later frame in the same bytes, since closeSeen() tells only
      // of the last one ended.
      const std::size_t n = cursor_.follow(bytes, cut);
      if (!said_ && !to_.write(bytes.substr(0, n))) return false;
      if (said_ && cursor_.closeSeen()) return false;
      bytes.remove_prefix(n);
      if (!said_ && cut && cursor_.atBoundary()) {
        said_ = true;
        if (!to_.write(goodbye_)) return false;
      }
    }
    return true;
  }

  bool bigPayload() {
    // Splicing reads the socket directly, so bytes still buffered here would be overtaken. The
    // length is checked for each piece: with 100 KiB left and 60 KiB spliced, the last 40 KiB take
    // the buffered path.
    if (source_ == nullptr || !from_.buffered().empty() || cursor_.payloadLeft() < kSpliceFrom)
      return false;
    if (!splice_ && !spliceTried_) {
      spliceTried_ = true;
      splice_ = platform::SocketSplice::open(to_.handle());
    }
    return splice_ != nullptr;
  }

  // One piece of a large payload through the kernel. False once done.
  bool splicePayload() {
    const std::ptrdiff_t n = splice_->fill(
        source_->handle(),
        static_cast<std::size_t>(std::min<std::uint64_t>(cursor_.payloadLeft(), splice_->chunk())));
    if (n == 0) return false;
    if (n < 0) {
      const int code = platform::lastError();
      return platform::interrupted(code) || platform::wouldBlock(code);
    }
    cursor_.skipPayload(static_cast<std::uint64_t>(n));
    return drain(static_cast<std::size_t>(n));
  }

  // Empties the splice completely before reporting success: the next write goes straight to the
  // socket and would otherwise land ahead of the held bytes.
  bool drain(std::size_t held) {
    while (held > 0) {
      const std::ptrdiff_t m = splice_->drain(to_.handle(), held);
      if (m > 0) {
        held -= static_cast<std::size_t>(m);
        continue;
      }
      const int code = m < 0 ? platform::lastError() : 0;
      const bool retry = m < 0 && (platform::interrupted(code) ||
                                   (platform::wouldBlock(code) && !to_.closed() &&
                                    net::waitSocket(to_.handle(), net::Wait::write,
                                                    net::kNoDeadline) == net::Ready::ready));
      if (!retry) return false;
    }
    return true;
  }

  net::Reader& from_;
  net::Conn& to_;
  net::Conn* const source_;  // null over other streams
  const Leaving& leaving_;
  const std::string_view goodbye_;
  FrameCursor cursor_;
  std::unique_ptr<platform::SocketSplice> splice_;
  bool spliceTried_ = false;
  bool said_ = false;  // the goodbye went out
};

}  // namespace

void copyFrames(net::Reader& from, net::Conn& to, const Leaving& leaving, std::string_view goodbye,
                std::size_t passed) {
  FrameCopy(from, to, leaving, goodbye).run(passed);
}

}  // namespace kelvane::relay
