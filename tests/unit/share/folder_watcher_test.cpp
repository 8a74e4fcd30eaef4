#include "share/folder_watcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "test_support.h"

namespace kelvane::share {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;

// What the fake watches report, and what the watcher did with them: the
// test plays the operating system and the worker.
class Stage {
 public:
  struct Queued {
    WalkPlan plan;
    std::function<void()> started;
  };

  // The next opens fail with `why`.
  void refuseOpens(std::string why) {
    std::lock_guard lock(mu_);
    openError_ = std::move(why);
  }
  void setComplete(bool complete) {
    std::lock_guard lock(mu_);
    complete_ = complete;
  }
  // The open watch reports `folders` changed.
  void report(std::vector<std::string> folders) {
    std::lock_guard lock(mu_);
    for (auto& f : folders) reported_.push_back(std::move(f));
    cv_.notify_all();
  }
  // The open watch fails.
  void breakWatch(std::string why) {
    std::lock_guard lock(mu_);
    waitError_ = std::move(why);
    cv_.notify_all();
  }
  // The (parent, root) of each open, successful or not.
  std::vector<std::pair<std::string, std::string>> opens() {
    std::lock_guard lock(mu_);
    return opens_;
  }
  bool waitForOpens(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::scaled(5s), [&] { return opens_.size() >= n; });
  }
  // Until `n` watches have started.
  bool waitForStarts(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::scaled(5s), [&] { return starts_ >= n; });
  }
  // The next refresh asked for, within a while.
  std::optional<Queued> nextQueued(std::chrono::milliseconds within = 5s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, testing::scaled(within), [&] { return !queued_.empty(); })) {
      return std::nullopt;
    }
    Queued q = std::move(queued_.front());
    queued_.pop_front();
    return q;
  }
  std::vector<std::string> failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

  ShareOptions options() {
    ShareOptions o;
    o.openWatch = [this](const std::string& parent, const std::string& root,
                         const platform::FolderWatchOptions&)
        -> std::expected<std::unique_ptr<platform::FolderWatch>, std::string> {
      std::lock_guard lock(mu_);
      opens_.emplace_back(parent, root);
      cv_.notify_all();
      if (openError_) return std::unexpected(*openError_);
      waitError_.reset();
      return std::make_unique<Fake>(*this);
    };
    o.watchStarted = [this] {
      std::lock_guard lock(mu_);
      ++starts_;
      cv_.notify_all();
    };
    o.watchFailed = [this](const std::string& why) {
      std::lock_guard lock(mu_);
      failures_.push_back(why);
    };
    return o;
  }
  FolderWatcher::Hooks hooks() {
    return {.wanted = [] { return true; },
            .queue =
                [this](WalkPlan plan, std::function<void()> started) {
                  std::lock_guard lock(mu_);
                  queued_.push_back({std::move(plan), std::move(started)});
                  cv_.notify_all();
                }};
  }

 private:
  class Fake final : public platform::FolderWatch {
   public:
    explicit Fake(Stage& stage) : stage_(stage) {}
    std::expected<News, std::string> wait(std::chrono::steady_clock::time_point until) override {
      std::unique_lock lock(stage_.mu_);
      stage_.cv_.wait_until(lock, until, [&] {
        return woken_ || !stage_.reported_.empty() || stage_.waitError_.has_value();
      });
      if (stage_.waitError_) return std::unexpected(*stage_.waitError_);
      woken_ = false;
      if (stage_.reported_.empty()) return News::none;
      for (auto& f : stage_.reported_) changed_.push_back(std::move(f));
      stage_.reported_.clear();
      return News::changed;
    }
    void wake() override {
      std::lock_guard lock(stage_.mu_);
      woken_ = true;
      stage_.cv_.notify_all();
    }
    bool complete() const override {
      std::lock_guard lock(stage_.mu_);
      return stage_.complete_;
    }
    std::vector<std::string> takeChanged() override { return std::exchange(changed_, {}); }

   private:
    Stage& stage_;
    bool woken_ = false;  // under stage_.mu_
    std::vector<std::string> changed_;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool complete_ = true;
  std::optional<std::string> openError_;
  std::optional<std::string> waitError_;
  std::vector<std::string> reported_;
  std::vector<std::pair<std::string, std::string>> opens_;
  std::deque<Queued> queued_;
  std::vector<std::string> failures_;
  int starts_ = 0;
};

bool narrowed(const WalkPlan& plan, std::vector<std::string> folders) {
  return !plan.whole && plan.folders == folders;
}

// A watcher on a real folder (the paths it watches are looked at) with a
// fake watch, and its first whole walk taken.
struct Watched {
  explicit Watched(bool complete = true) {
    fs::create_directories(dir / "Kelvane Overlay Profiles/g");
    stage.setComplete(complete);
    watcher.emplace(dir.str(), options, stage.hooks());
    EXPECT_TRUE(stage.waitForStarts(1));
    // Once the watch is open the next plan is whole, whatever came before.
    EXPECT_TRUE(watcher->take().whole);
  }
  TempDir dir;
  Stage stage;
  ShareOptions options = stage.options();
  std::optional<FolderWatcher> watcher;
};

TEST(FolderWatcher, HandsEachReportedFolderToExactlyOneRefresh) {
  Watched w;
  EXPECT_TRUE(narrowed(w.watcher->take(), {})) << "a quiet complete watch: nothing to walk";

  w.stage.report({"g", "g/sub"});
  auto first = w.stage.nextQueued();
  ASSERT_TRUE(first);
  EXPECT_TRUE(narrowed(first->plan, {"g", "g/sub"}));

  // While that refresh has not started, news waits for it to start and
  // then goes to one more, never to none.
  w.stage.report({"h"});
  EXPECT_FALSE(w.stage.nextQueued(300ms));
  first->started();
  auto second = w.stage.nextQueued();
  ASSERT_TRUE(second);
  EXPECT_TRUE(narrowed(second->plan, {"h"}));
  second->started();

  // A plan taken by another refresh empties what the next one gets.
  w.stage.report({"k"});
  auto third = w.stage.nextQueued();
  ASSERT_TRUE(third);
  EXPECT_TRUE(narrowed(third->plan, {"k"}));
  EXPECT_TRUE(narrowed(w.watcher->take(), {}));
  EXPECT_TRUE(w.stage.failures().empty());
}

TEST(FolderWatcher, WalksTheWholeTreeWhenTheWatchCannotProveWhatChanged) {
  struct Case {
    const char* name;
    bool complete;
    // Acts, and checks the refresh it asks for, if any.
    std::function<void(Watched&)> act;
    bool failureTold;
    bool refreshAsked = false;  // and that refresh took the whole plan
  };
  const std::vector<Case> cases = {
      {"a watch that misses some changes", false, [](Watched&) {}, false},
      {"more folders than a narrowed walk takes", true,
       [](Watched& w) {
         std::vector<std::string> many;
         for (std::size_t i = 0; i <= kMaxWalkFolders; ++i) many.push_back("g" + std::to_string(i));
         w.stage.report(many);
         auto q = w.stage.nextQueued();
         ASSERT_TRUE(q);
         EXPECT_TRUE(q->plan.whole);
         q->started();
       },
       false, true},
      {"a watch that fails", true,
       [](Watched& w) {
         w.stage.refuseOpens("no more watches");
         w.stage.breakWatch("the queue of events overflowed");
         auto q = w.stage.nextQueued();
         ASSERT_TRUE(q);
         EXPECT_TRUE(q->plan.whole);
         q->started();
       },
       true, true},
      {"a walk that could not finish", true, [](Watched& w) { w.watcher->walkWhole(); }, false},
  };
  for (const auto& c : cases) {
    Watched w(c.complete);
    c.act(w);
    if (!c.refreshAsked) {
      EXPECT_TRUE(w.watcher->take().whole) << c.name;
    }
    if (c.failureTold) {
      EXPECT_TRUE(testing::eventually([&] { return w.stage.failures().size() == 1; })) << c.name;
      EXPECT_TRUE(w.watcher->take().whole) << c.name << ": whole until a watch works again";
    } else {
      EXPECT_TRUE(w.stage.failures().empty()) << c.name;
      EXPECT_EQ(w.watcher->take().whole, !c.complete) << c.name << ": once only";
    }
  }
}

TEST(FolderWatcher, FollowsTheFoldersThePathLeadsTo) {
  // Each change makes the chosen path lead to other folders than the open
  // watch's: a new watch opens and the next refresh walks the whole tree.
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> act;
  };
  const std::vector<Case> cases = {
      {"profiles folder replaced",
       [](const TempDir& d) {
         fs::rename(d / "top/Kelvane Overlay Profiles", d / "old");
         fs::create_directories(d / "top/Kelvane Overlay Profiles");
       }},
      {"folder above the chosen one replaced",
       [](const TempDir& d) {
         fs::rename(d / "top", d / "backup");
         fs::create_directories(d / "top/Kelvane Overlay Profiles");
       }},
      {"link on the way re-pointed",
       [](const TempDir& d) {
         fs::create_directories(d / "other/Kelvane Overlay Profiles");
         fs::remove(d / "link");
         fs::create_directory_symlink(d / "other", d / "link");
       }},
      {"profiles folder removed",
       [](const TempDir& d) { fs::remove_all(d / "top/Kelvane Overlay Profiles"); }},
  };
  if (const TempDir probe;
      platform::statPath(probe.str(), true).value_or(platform::FileInfo{}).fileId == 0) {
    // Its watch never counts as complete, so every refresh walks the whole
    // tree wherever the path leads.
    GTEST_SKIP() << "this system's folder status names no file";
  }
  for (const auto& c : cases) {
    TempDir d;
    fs::create_directories(d / "top/Kelvane Overlay Profiles/g");
    fs::create_directory_symlink(d / "top", d / "link");
    Stage stage;
    const ShareOptions options = stage.options();
    FolderWatcher watcher((d / "link").string(), options, stage.hooks());
    ASSERT_TRUE(stage.waitForStarts(1)) << c.name;
    EXPECT_TRUE(watcher.take().whole) << c.name;
    EXPECT_FALSE(watcher.take().whole) << c.name;
    c.act(d);
    auto q = stage.nextQueued();
    ASSERT_TRUE(q) << c.name;
    EXPECT_TRUE(q->plan.whole) << c.name;
    EXPECT_EQ(stage.opens().size(), 2u) << c.name;
    EXPECT_TRUE(stage.failures().empty()) << c.name;
  }
}

TEST(FolderWatcher, WatchesTheCleanPathsOfTheChosenFolder) {
  TempDir d;
  fs::create_directories(d / "Kelvane Overlay Profiles");
  const std::string root = (d / "Kelvane Overlay Profiles").string();
  struct Case {
    std::string chosen;
    std::pair<std::string, std::string> opened;
  };
  const std::vector<Case> cases = {
      {d.str(), {d.str(), root}},
      {d.str() + "/", {d.str(), root}},
      // The profiles folder itself, as shell completion writes it.
      {root + "/", {"", root}},
      {d.str() + "//", {d.str(), root}},
  };
  for (const auto& c : cases) {
    Stage stage;
    const ShareOptions options = stage.options();
    FolderWatcher watcher(c.chosen, options, stage.hooks());
    ASSERT_TRUE(stage.waitForOpens(1)) << c.chosen;
    EXPECT_EQ(stage.opens().front(), c.opened) << c.chosen;
  }
}

}  // namespace
}  // namespace kelvane::share
