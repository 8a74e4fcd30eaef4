// The messages waiting to be written to one panel, in the order they were
// queued. Queuing never waits, so the job worker is never held up by a panel
// that reads slowly or not at all; instead the outbox is bounded by size,
// and a panel that falls that far behind is given up.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kelvane::share {

// A message's text: its own bytes, or bytes it shares with whoever else
// holds them (a profile's content in the cache) between a head and a tail
// of its own. Sent as one frame, written from where the pieces are, so a
// reply that carries a profile costs no copy of it.
class MessageText {
 public:
  MessageText(std::string text) : head_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  MessageText(const char* text) : head_(text) {}             // NOLINT(google-explicit-constructor)
  MessageText(std::string head, std::shared_ptr<const void> owner, std::string_view shared,
              std::string tail)
      : head_(std::move(head)), owner_(std::move(owner)), shared_(shared), tail_(std::move(tail)) {}

  std::size_t size() const { return head_.size() + shared_.size() + tail_.size(); }
  std::array<std::string_view, 3> parts() const { return {head_, shared_, tail_}; }
  // The whole text in one string.
  std::string str() const;

  bool operator==(const MessageText& other) const { return str() == other.str(); }
  bool operator==(std::string_view text) const;
  bool operator==(const std::string& text) const { return *this == std::string_view(text); }
  bool operator==(const char* text) const { return *this == std::string_view(text); }
  friend std::ostream& operator<<(std::ostream& out, const MessageText& text);

 private:
  std::string head_;
  std::shared_ptr<const void> owner_;  // keeps shared_ valid
  std::string_view shared_;
  std::string tail_;
};

// One message, shared by every panel it goes to: a broadcast costs its
// bytes once, however many panels still have it waiting.
using Message = std::shared_ptr<const MessageText>;

inline Message message(MessageText text) {
  return std::make_shared<const MessageText>(std::move(text));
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

  // Never waits. A panel may hold maxBytes of messages, waiting or being
  // written, plus one message of any size (a snapshot of a large folder)
  // that does not fit. Past that the outbox closes and answers `full`, and
  // what it held is let go.
  Queued push(Message m);
  // Waits for the next message; null once closed. The message returned
  // counts as held until the next pop: the writer comes back once it is
  // written.
  Message pop();
  // Drops what waits; from now on pops return null and pushes `closed`.
  void close();
  // Whether `text` is waiting or being written here.
  bool holds(const MessageText* text);

 private:
  static std::size_t cost(const Message& m) { return m->size() + kPerMessage; }

  const std::size_t maxBytes_;
  std::mutex mu_;
  std::condition_variable ready_;
  struct Waiting {
    Message message;
    bool large;  // the one over the bound, not counted in held_
  };
  std::deque<Waiting> waiting_;
  std::size_t held_ = 0;  // waiting and being written, but the large one
  bool largeHeld_ = false;
  const MessageText* writing_ = nullptr;
  bool writingLarge_ = false;
  std::size_t writingCost_ = 0;  // counted in held_
  bool closed_ = false;
};

}  // namespace kelvane::share
