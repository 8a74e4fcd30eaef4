#include "util/task_group.h"

namespace kelvane::util {

bool TaskGroup::spawn(std::move_only_function<void()> work) {
  reapEnded();
  std::unique_lock lock(mu_);
  if (waiting_ > queue_.size()) {
    queue_.push_back(std::move(work));
    // Woken outside the lock, the thread does not wake only to wait for it.
    lock.unlock();
    wake_.notify_one();
    return true;
  }
  // The thread starts outside the lock: starting one can take long on a
  // loaded system, and the other threads of the group take the lock meanwhile.
  const auto self = workers_.emplace(workers_.end());
  ++starting_;
  lock.unlock();
  std::move_only_function<void()> body = [this, self, w = std::move(work)]() mutable {
    run(self, std::move(w));
  };
  std::thread thread;
  bool started = true;
  try {
    thread =
        options_.startThread ? options_.startThread(std::move(body)) : std::thread(std::move(body));
  } catch (const std::system_error&) {
    started = false;
  }
  lock.lock();
  if (started) {
    self->thread = std::move(thread);
  } else {
    workers_.erase(self);
  }
  --starting_;
  lock.unlock();
  started_.notify_all();
  return started;
}

void TaskGroup::run(WorkerList::iterator self, std::move_only_function<void()> work) {
  for (;;) {
    work();
    work = nullptr;  // what the work held goes now, not when the thread ends
    std::unique_lock lock(mu_);
    if (joining_ == 0 && waiting_ < options_.maxIdle) {
      ++waiting_;
      wake_.wait_for(lock, options_.idleKeep, [&] { return !queue_.empty() || joining_ > 0; });
      --waiting_;
    }
    if (queue_.empty()) {
      self->ended = true;
      return;
    }
    work = std::move(queue_.front());
    queue_.pop_front();
  }
}

void TaskGroup::reapEnded() {
  WorkerList ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      const auto next = std::next(it);
      if (it->ended && it->thread.joinable()) ended.splice(ended.end(), workers_, it);
      it = next;
    }
  }
  for (auto& w : ended) w.thread.join();
}

void TaskGroup::joinAll() {
  std::unique_lock lock(mu_);
  ++joining_;
  wake_.notify_all();
  for (;;) {
    // A thread still being started is in the list without its handle.
    started_.wait(lock, [this] { return starting_ == 0; });
    WorkerList all;
    all.splice(all.end(), workers_);
    if (all.empty()) break;
    lock.unlock();
    for (auto& w : all) w.thread.join();
    lock.lock();
  }
  --joining_;
}

}  // namespace kelvane::util
