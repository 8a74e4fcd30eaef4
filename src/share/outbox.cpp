#include "share/outbox.h"

namespace kelvane::share {

Outbox::Queued Outbox::push(Message m) {
  std::deque<Message> dropped;  // freed outside the lock
  {
    std::lock_guard lock(mu_);
    if (closed_) return Queued::closed;
    const std::size_t c = cost(m);
    // Room for it, or the panel holds so little that one large message may
    // come on top.
    if (held_ + c > maxBytes_ && held_ >= maxBytes_ / 4) {
      closed_ = true;
      dropped.swap(waiting_);
      held_ = inFlight_ = 0;
      ready_.notify_all();
      return Queued::full;
    }
    held_ += c;
    waiting_.push_back(std::move(m));
  }
  ready_.notify_one();
  return Queued::yes;
}

Message Outbox::pop() {
  std::unique_lock lock(mu_);
  held_ -= inFlight_;
  inFlight_ = 0;
  ready_.wait(lock, [&] { return closed_ || !waiting_.empty(); });
  if (closed_) return nullptr;
  Message m = std::move(waiting_.front());
  waiting_.pop_front();
  inFlight_ = cost(m);
  return m;
}

void Outbox::close() {
  std::deque<Message> dropped;  // freed outside the lock
  std::lock_guard lock(mu_);
  closed_ = true;
  dropped.swap(waiting_);
  held_ = inFlight_ = 0;
  ready_.notify_all();
}

}  // namespace kelvane::share
