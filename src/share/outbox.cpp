#include "share/outbox.h"

#include <algorithm>
#include <ostream>

namespace kelvane::share {

std::string MessageText::str() const {
  std::string out;
  out.reserve(size());
  for (const auto part : parts()) out.append(part);
  return out;
}

bool MessageText::operator==(std::string_view text) const {
  if (text.size() != size()) return false;
  for (const auto part : parts()) {
    if (!text.starts_with(part)) return false;
    text.remove_prefix(part.size());
  }
  return true;
}

std::ostream& operator<<(std::ostream& out, const MessageText& text) {
  for (const auto part : text.parts()) out << part;
  return out;
}

Outbox::Queued Outbox::push(Message m) {
  std::deque<Waiting> dropped;  // freed outside the lock
  {
    std::lock_guard lock(mu_);
    if (closed_) return Queued::closed;
    const std::size_t c = cost(m);
    bool large = false;
    if (held_ + c <= maxBytes_) {
      held_ += c;
    } else if (!largeHeld_) {
      large = largeHeld_ = true;
    } else {
      closed_ = true;
      dropped.swap(waiting_);
      held_ = writingCost_ = 0;
      largeHeld_ = writingLarge_ = false;
      writing_ = nullptr;
      ready_.notify_all();
      return Queued::full;
    }
    waiting_.push_back({std::move(m), large});
  }
  ready_.notify_one();
  return Queued::yes;
}

Message Outbox::pop() {
  std::unique_lock lock(mu_);
  // The one taken before is written.
  if (writingLarge_) largeHeld_ = false;
  held_ -= writingCost_;
  writing_ = nullptr;
  writingLarge_ = false;
  writingCost_ = 0;
  ready_.wait(lock, [&] { return closed_ || !waiting_.empty(); });
  if (closed_) return nullptr;
  Waiting next = std::move(waiting_.front());
  waiting_.pop_front();
  writing_ = next.message.get();
  writingLarge_ = next.large;
  writingCost_ = next.large ? 0 : cost(next.message);
  return std::move(next.message);
}

void Outbox::close() {
  std::deque<Waiting> dropped;  // freed outside the lock
  std::lock_guard lock(mu_);
  closed_ = true;
  dropped.swap(waiting_);
  held_ = writingCost_ = 0;
  largeHeld_ = writingLarge_ = false;
  writing_ = nullptr;
  ready_.notify_all();
}

bool Outbox::holds(const MessageText* text) {
  std::lock_guard lock(mu_);
  return writing_ == text || std::any_of(waiting_.begin(), waiting_.end(),
                                         [&](const Waiting& w) { return w.message.get() == text; });
}

}  // namespace kelvane::share
