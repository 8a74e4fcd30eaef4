// Hands menu clicks from the tray's thread to the one loop that handles
// them. Clicks are not queued: one that comes while the loop is busy with
// the previous click is dropped, so a burst of impatient clicks never plays
// back as a burst of actions.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/desktop.h"

namespace kelvane::app {

class ClickGate {
 public:
  // From the tray's thread; never blocks. False when the click was dropped.
  bool offer(platform::MenuItem item);
  // Waits for the next click; nullopt once closed.
  std::optional<platform::MenuItem> next();
  // Ends every wait, now and later.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool waiting_ = false;
  bool closed_ = false;
  std::optional<platform::MenuItem> handed_;
};

}  // namespace kelvane::app
