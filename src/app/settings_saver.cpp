/*
 * Callers and the writing thread meet at one mutex and one condition variable. save() leaves a
 * copy in a single slot, run() empties it and writes with the mutex released, and wait() compares
 * the counters.
 */
#include "app/settings_saver.h"

#include <utility>

namespace kelvane::app {

SettingsSaver::SettingsSaver(std::string path) : path_(std::move(path)) {
  thread_ = std::thread([this] { run(); });
}

SettingsSaver::~SettingsSaver() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void SettingsSaver::save(std::uint64_t generation, Settings s) {
  {
    std::lock_guard lock(mu_);
    if (generation <= newest_) return;
    newest_ = generation;
    next_ = std::move(s);
    ++asked_;
  }
  changed_.notify_all();
}

void SettingsSaver::wait() {
  std::unique_lock lock(mu_);
  const std::uint64_t until = asked_;
  changed_.wait(lock, [&] { return done_ >= until; });
}

void SettingsSaver::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return next_ || stopping_; });
    if (!next_) return;  // stopping, and everything asked for is written
    const Settings s = std::move(*next_);
    next_.reset();
    // Read under the same lock as the copy: when saves 1 to 3 were merged, done_ jumps to 3 and
    // releases waiters for 1 or 2 too.
    const std::uint64_t taken = asked_;
    lock.unlock();
    saveSettings(path_, s);
    lock.lock();
    done_ = taken;
    changed_.notify_all();
  }
}

}  // namespace kelvane::app
