#include "app/click_gate.h"

#include <utility>

namespace kelvane::app {

bool ClickGate::offer(platform::MenuItem item) {
  {
    std::lock_guard lock(mu_);
    if (!waiting_ || closed_ || handed_) return false;
    handed_ = item;
  }
  changed_.notify_all();
  return true;
}

std::optional<platform::MenuItem> ClickGate::next() {
  std::unique_lock lock(mu_);
  waiting_ = true;
  changed_.wait(lock, [this] { return closed_ || handed_.has_value(); });
  waiting_ = false;
  if (closed_) return std::nullopt;
  return std::exchange(handed_, std::nullopt);
}

void ClickGate::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

}  // namespace kelvane::app
