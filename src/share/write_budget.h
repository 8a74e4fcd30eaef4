// The bytes of the requests being read from the panels or waiting for the
// worker, all panels together. A session takes its share before it reads a
// message's payload, so a page that sends faster than the worker goes is
// simply read more slowly, and memory does not grow with the number of
// sessions.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace kelvane::share {

class WriteBudget {
 public:
  // A share of the budget, given back when the ticket goes (the request is
  // done with).
  class Ticket {
   public:
    // For what the budget does not count.
    static Ticket none() { return Ticket(); }

    Ticket(Ticket&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (budget_ != nullptr) budget_->release(bytes_);
    }
    // Gives back what the message turned out not to need.
    void shrinkTo(std::size_t bytes) {
      if (budget_ == nullptr || bytes >= bytes_) return;
      budget_->release(bytes_ - bytes);
      bytes_ = bytes;
    }

   private:
    friend class WriteBudget;
    Ticket(WriteBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}
    Ticket() : budget_(nullptr), bytes_(0) {}

    WriteBudget* budget_;
    std::size_t bytes_;
  };

  explicit WriteBudget(std::size_t bytes) : max_(bytes) {}
  WriteBudget(const WriteBudget&) = delete;
  WriteBudget& operator=(const WriteBudget&) = delete;

  // Waits for room for `bytes`; one share of any size may be held alone.
  // None once stopped.
  std::optional<Ticket> reserve(std::size_t bytes) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return stopped_ || held_ == 0 || held_ + bytes <= max_; });
    if (stopped_) return std::nullopt;
    held_ += bytes;
    return Ticket(*this, bytes);
  }

  // Wakes every waiter; later reservations fail.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    room_.notify_all();
  }

 private:
  void release(std::size_t bytes) {
    {
      std::lock_guard lock(mu_);
      held_ -= bytes;
    }
    room_.notify_all();
  }

  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable room_;
  std::size_t held_ = 0;
  bool stopped_ = false;
};

}  // namespace kelvane::share
