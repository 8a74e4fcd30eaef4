// A desktop that records what the tray logic asks of it, for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "test_support.h"

namespace kelvane::testing {

struct FakeRow {
  std::string kind;  // "item", "checkbox", "separator"
  std::string title;
  bool enabled = true;
  bool checked = false;
  bool operator==(const FakeRow&) const = default;
};

inline void PrintTo(const FakeRow& r, std::ostream* os) {
  *os << "{" << r.kind << " " << ::testing::PrintToString(r.title) << (r.enabled ? "" : " disabled")
      << (r.checked ? " ticked" : "") << "}";
}

// What a FakeDesktop does when asked.
struct FakeDesktopSetup {
  bool autostart = false;                   // the entry exists
  std::optional<std::string> refuseWith{};  // setAutostart fails with this text
  std::function<std::pair<std::string, bool>(const std::string&)> pick{};  // unset: cancel
  std::function<void()> duringSetAutostart{};  // runs inside setAutostart
  bool confirmWith = false;                    // the answer to every question
};

class FakeDesktop final : public platform::Desktop, private platform::Tray {
 private:
  template <typename F>
  void record(F change) {
    {
      std::lock_guard lock(mu_);
      change();
      ++changes_;
    }
    changed_.notify_all();
  }
  template <typename F>
  auto locked(F read) const {
    std::lock_guard lock(mu_);
    return read();
  }

 public:
  using Setup = FakeDesktopSetup;
  explicit FakeDesktop(Setup setup = {}) : setup_(std::move(setup)) {}

  // ---- What the test reads ----
  std::vector<FakeRow> rows() const {
    return locked([&] { return rows_; });
  }
  FakeRow row(int number) const {  // 1-based, as the menu counts
    return locked([&] { return rows_.at(static_cast<std::size_t>(number - 1)); });
  }
  platform::MenuItem item(int number) const { return {number - 1}; }
  std::string tooltip() const {
    return locked([&] { return tooltip_; });
  }
  std::size_t iconBytes() const {
    return locked([&] { return icon_; });
  }
  int quits() const {
    return locked([&] { return quits_; });
  }
  std::vector<std::string> opened() const {
    return locked([&] { return opened_; });
  }
  std::vector<std::pair<std::string, std::string>> alerts() const {
    return locked([&] { return alerts_; });
  }
  std::vector<std::pair<std::string, std::string>> questions() const {
    return locked([&] { return questions_; });
  }
  std::vector<bool> autostartCalls() const {
    return locked([&] { return autostartCalls_; });
  }
  int legacyRemovals() const {
    return locked([&] { return legacyRemovals_; });
  }
  int picks() const {
    return locked([&] { return picks_; });
  }
  std::vector<std::pair<std::string, std::string>> notifications() const {
    return locked([&] { return notifications_; });
  }

  // Waits (scaled) until `ready` holds; `ready` may read the fake.
  template <typename Pred>
  bool waitUntil(Pred ready, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + scaled(limit);
    for (;;) {
      const std::uint64_t seen = locked([&] { return changes_; });
      if (ready()) return true;
      std::unique_lock lock(mu_);
      if (!changed_.wait_until(lock, until, [&] { return changes_ != seen; })) return false;
    }
  }

  // ---- Desktop ----
  platform::Tray& tray() override { return *this; }
  void alert(std::string_view title, std::string_view text) override {
    record([&] { alerts_.emplace_back(title, text); });
  }
  bool confirm(std::string_view title, std::string_view text) override {
    record([&] { questions_.emplace_back(title, text); });
    return setup_.confirmWith;
  }
  std::pair<std::string, bool> pickFolder(const std::string& current) override {
    record([&] { ++picks_; });
    return setup_.pick ? setup_.pick(current) : std::pair<std::string, bool>{"", false};
  }
  void notify(std::string_view title, std::string_view text) override {
    record([&] { notifications_.emplace_back(title, text); });
  }
  void openURL(const std::string& url) override {
    record([&] { opened_.push_back("url " + url); });
  }
  void openFolder(const std::string& path) override {
    record([&] { opened_.push_back("folder " + path); });
  }
  bool autostartEnabled() override {
    return locked([&] { return setup_.autostart; });
  }
  std::expected<void, std::string> setAutostart(bool on) override {
    if (setup_.duringSetAutostart) setup_.duringSetAutostart();
    std::optional<std::string> refused;
    record([&] {
      autostartCalls_.push_back(on);
      refused = setup_.refuseWith;
      if (!refused) setup_.autostart = on;
    });
    if (refused) return std::unexpected(*refused);
    return {};
  }
  void removeLegacy() override {
    record([&] { ++legacyRemovals_; });
  }

 private:
  // ---- Tray ----
  void setIcon(std::span<const std::uint8_t> ico) override {
    record([&] { icon_ = ico.size(); });
  }
  void setTooltip(std::string_view text) override {
    record([&] { tooltip_ = text; });
  }
  platform::MenuItem addItem(std::string_view title, std::string_view) override {
    return add({"item", std::string(title)});
  }
  platform::MenuItem addCheckbox(std::string_view title, std::string_view, bool checked) override {
    return add({"checkbox", std::string(title), true, checked});
  }
  void addSeparator() override { add({"separator", "", false}); }
  void setTitle(platform::MenuItem item, std::string_view title) override {
    record([&] { at(item).title = title; });
  }
  void setEnabled(platform::MenuItem item, bool enabled) override {
    record([&] { at(item).enabled = enabled; });
  }
  void setChecked(platform::MenuItem item, bool checked) override {
    record([&] { at(item).checked = checked; });
  }
  void run(platform::TrayCallbacks) override {}
  void quit() override {
    record([&] { ++quits_; });
  }

  platform::MenuItem add(FakeRow row) {
    platform::MenuItem item;
    record([&] {
      item.id = static_cast<int>(rows_.size());
      rows_.push_back(std::move(row));
    });
    return item;
  }
  FakeRow& at(platform::MenuItem item) { return rows_.at(static_cast<std::size_t>(item.id)); }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t changes_ = 0;
  Setup setup_;
  std::vector<FakeRow> rows_;
  std::string tooltip_;
  std::size_t icon_ = 0;
  int quits_ = 0;
  std::vector<std::string> opened_;
  std::vector<std::pair<std::string, std::string>> alerts_;
  std::vector<std::pair<std::string, std::string>> questions_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::vector<bool> autostartCalls_;
  int legacyRemovals_ = 0;
  int picks_ = 0;
};

}  // namespace kelvane::testing
