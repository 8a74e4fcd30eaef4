// The queue of jobs for the one worker, taken in turns between the askers
// that queued them (each panel, and the folder itself for its refreshes):
// an asker's jobs run in the order it queued them, and one with many jobs
// waiting holds another's next job back by one job at most, the one that
// runs when it comes. Each asker has
// a fixed capacity: a sender waits while its own jobs fill it, so no job is
// ever dropped, and one asker's flood blocks nobody else.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace kelvane::share {

using Job = std::move_only_function<void()>;
// Who queued a job: its panel, or null for the folder's own jobs. Only
// compared, never followed.
using Asker = const void*;

class JobQueue {
 public:
  explicit JobQueue(std::size_t capacityPerAsker) : capacity_(capacityPerAsker) {}

  // Waits for room among `asker`'s jobs. The job's place in the order of
  // all jobs ever queued (1, 2, ...); none only once the queue is closed.
  std::optional<std::uint64_t> push(Asker asker, Job job) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || waitingLocked(asker) < capacity_; });
    if (closed_) return std::nullopt;
    auto [line, added] = lines_.try_emplace(asker);
    try {
      line->second.push_back(std::move(job));
      if (added) turns_.push_back(asker);
    } catch (...) {
      // Out of memory: no line is left without its place in the turns.
      if (added) lines_.erase(line);
      throw;
    }
    ++size_;
    notEmpty_.notify_one();
    return ++pushed_;
  }

  // Waits for a job: the next one of the asker whose turn it is. nullopt
  // once the queue is closed.
  std::optional<Job> pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || size_ > 0; });
    if (closed_) return std::nullopt;
    // The asker served last goes behind those that came while its job ran.
    if (std::exchange(frontServed_, false)) {
      turns_.splice(turns_.end(), turns_, turns_.begin());  // allocates nothing
    }
    const auto line = lines_.find(turns_.front());
    Job job = std::move(line->second.front());
    line->second.pop_front();
    --size_;
    if (line->second.empty()) {
      lines_.erase(line);
      turns_.pop_front();
    } else {
      frontServed_ = true;
    }
    // The sender waiting may be any asker.
    notFull_.notify_all();
    return job;
  }

  // Wakes every waiter and drops the jobs not yet taken; later pushes and
  // pops fail.
  void close() {
    std::unordered_map<Asker, std::deque<Job>> dropped;  // destroyed outside the lock
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(lines_);
    turns_.clear();
    frontServed_ = false;
    size_ = 0;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return size_;
  }

  // The jobs of `asker` not yet taken.
  std::size_t waiting(Asker asker) const {
    std::lock_guard lock(mu_);
    return waitingLocked(asker);
  }

 private:
  std::size_t waitingLocked(Asker asker) const {
    const auto line = lines_.find(asker);
    return line == lines_.end() ? 0 : line->second.size();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  // Each asker with jobs waiting has a line, and one place in `turns_`.
  std::unordered_map<Asker, std::deque<Job>> lines_;
  std::list<Asker> turns_;
  bool frontServed_ = false;  // the front's job was the last one taken
  std::size_t size_ = 0;
  std::uint64_t pushed_ = 0;
  bool closed_ = false;
};

}  // namespace kelvane::share
