// First-in-first-out queue of jobs with a fixed capacity: a sender waits
// while it is full, so no job is ever dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace kelvane::share {

using Job = std::move_only_function<void()>;

class JobQueue {
 public:
  explicit JobQueue(std::size_t capacity) : capacity_(capacity) {}

  // Waits for room. The job's place in the order of all jobs ever queued
  // (1, 2, ...); none only once the queue is closed.
  std::optional<std::uint64_t> push(Job job) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || jobs_.size() < capacity_; });
    if (closed_) return std::nullopt;
    jobs_.push_back(std::move(job));
    notEmpty_.notify_one();
    return ++pushed_;
  }

  // Waits for a job; nullopt once the queue is closed.
  std::optional<Job> pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
    if (closed_) return std::nullopt;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    notFull_.notify_one();
    return job;
  }

  // Wakes every waiter and drops the jobs not yet taken; later pushes and
  // pops fail.
  void close() {
    std::deque<Job> dropped;  // destroyed outside the lock
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(jobs_);
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return jobs_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<Job> jobs_;
  std::uint64_t pushed_ = 0;
  bool closed_ = false;
};

}  // namespace kelvane::share
