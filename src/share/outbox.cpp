#include "share/outbox.h"

namespace kelvane::share {

Outbox::Queued Outbox::push(Message m) {
  std::deque<Message> dropped;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Queued::closed;
    if (bytes_ >= maxBytes_) {
      closed_ = true;
      dropped.swap(waiting_);
      bytes_ = 0;
      ready_.notify_all();
      return Queued::full;
    }
    bytes_ += m->size() + kPerMessage;
    waiting_.push_back(std::move(m));
  }
  ready_.notify_one();
  return Queued::yes;
}

Message Outbox::pop() {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [&] { return closed_ || !waiting_.empty(); });
  if (closed_) return nullptr;
  Message m = std::move(waiting_.front());
  waiting_.pop_front();
  bytes_ -= m->size() + kPerMessage;
  return m;
}

void Outbox::close() {
  std::deque<Message> dropped;  // freed outside the lock
  std::lock_guard lock(mu_);
  closed_ = true;
  dropped.swap(waiting_);
  bytes_ = 0;
  ready_.notify_all();
}

}  // namespace kelvane::share
