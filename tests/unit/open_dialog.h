// A folder dialog that stays open until the test answers it, and the
// scenario that uses it: stopping while the dialog is open. Its state is
// shared, since the thread that shows it may outlive its owner.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <utility>

#include "test_support.h"

namespace kelvane::testing {

struct OpenDialog {
  std::latch opened{1};
  std::latch closing{1};
  std::string answer;         // the folder the user picks, once asked to close
  std::atomic<int> saved{0};  // for the owner's saved-folder callback
};

// A picker that shows `dialog` until the test closes it.
inline auto showing(std::shared_ptr<OpenDialog> dialog) {
  return [dialog = std::move(dialog)](const std::string&) {
    dialog->opened.count_down();
    dialog->closing.wait();
    return std::pair{dialog->answer, true};
  };
}

// Waits for `dialog` to open, then calls `stop`: true when it returns without
// waiting for the user, who answers only after.
inline bool stopsWithTheDialogOpen(OpenDialog& dialog, const std::function<void()>& stop) {
  dialog.opened.wait();
  auto stopped = std::async(std::launch::async, stop);
  const bool returned =
      stopped.wait_for(scaled(std::chrono::seconds(5))) == std::future_status::ready;
  dialog.closing.count_down();
  stopped.wait();
  return returned;
}

// Once its owner is gone, the dialog's thread ends on its own and lets go of
// the dialog (the sanitizers watch that it touches nothing that is gone).
inline bool letGo(const std::shared_ptr<OpenDialog>& dialog) {
  return eventually([&] { return dialog.use_count() == 1; });
}

}  // namespace kelvane::testing
