// A folder dialog that stays open until the test answers it, the shell's
// part in a choice played on such dialogs, and the scenario that uses them:
// stopping while the dialog is open.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "share/folder_chooser.h"
#include "share/share.h"
#include "test_support.h"

namespace kelvane::testing {

struct OpenDialog {
  std::latch opened{1};
  std::latch closing{1};
  std::string answer;  // the folder the user picks, once asked to close
};

// A dialog that shows `dialog` until the test closes it.
inline auto showing(std::shared_ptr<OpenDialog> dialog) {
  return [dialog = std::move(dialog)](const std::string&) {
    dialog->opened.count_down();
    dialog->closing.wait();
    return std::pair{dialog->answer, true};
  };
}

// Plays the shell's part in a folder choice: a request opens `dialog` on a
// thread of its own, and the share is told its answer.
class Chooser final : public share::FolderChooser {
 public:
  using Dialog = std::function<std::pair<std::string, bool>(const std::string& current)>;
  Chooser(share::Share& share, Dialog dialog) : share_(share), dialog_(std::move(dialog)) {
    share_.setChooser(this);
  }
  ~Chooser() override {
    share_.setChooser(nullptr);
    join();
  }
  Chooser(const Chooser&) = delete;
  Chooser& operator=(const Chooser&) = delete;

  void choose() override {
    const std::optional<std::string> current = share_.beginChoice();
    if (!current) return;
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, current = *current] {
      auto [chosen, ok] = dialog_(current);
      if (!share_.finishChoice(ok ? chosen : "")) return;
      std::lock_guard taking(mu_);
      taken_.push_back(chosen);
    });
  }
  // Waits for the dialogs opened so far.
  void join() {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
    }
    for (auto& t : all) t.join();
  }
  // The folders the share took, in order.
  std::vector<std::string> taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  share::Share& share_;
  const Dialog dialog_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::string> taken_;
};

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

}  // namespace kelvane::testing
