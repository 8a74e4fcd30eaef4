// The messages waiting to be written to one panel, in the order they were
// queued. Queuing never waits, so the job worker is never held up by a panel
// that reads slowly or not at all; instead the outbox is bounded by size,
// and a panel that falls that far behind is given up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace kelvane::share {

// One message text, shared by every panel it goes to: a broadcast costs
// its bytes once, however many panels still have it waiting.
using Message = std::shared_ptr<const std::string>;

inline Message message(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// As far behind as a panel may fall: the largest message a panel may send.
inline constexpr std::size_t kOutboxBytes = 64ull << 20;

class Outbox {
 public:
  // Each message counts its size plus this, so a flood of tiny ones is
  // bounded too.
  static constexpr std::size_t kPerMessage = 128;

  enum class Queued { yes, full, closed };

  explicit Outbox(std::size_t maxBytes) : maxBytes_(maxBytes) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Never waits. What the panel holds, the messages waiting and the one
  // being written, stays within maxBytes; a message larger than that (a
  // snapshot of a big folder) is still taken while the panel holds little
  // else. Past the bound the outbox closes and answers `full`, and what it
  // held is let go: a panel that stops reading pins one large message at
  // the most, and only until it falls behind again.
  Queued push(Message m);
  // Waits for the next message; null once closed. The message returned
  // counts as held until the next pop: the writer comes back once it is
  // written.
  Message pop();
  // Drops what waits; from now on pops return null and pushes `closed`.
  void close();

 private:
  static std::size_t cost(const Message& m) { return m->size() + kPerMessage; }

  const std::size_t maxBytes_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Message> waiting_;
  std::size_t held_ = 0;  // waiting plus in flight
  std::size_t inFlight_ = 0;
  bool closed_ = false;
};

}  // namespace kelvane::share
