#include "share/folder_watcher.h"

#include <algorithm>
#include <utility>

#include "platform/files.h"
#include "share/profiles.h"

namespace kelvane::share {

FolderWatcher::FolderWatcher(std::string dir, const ShareOptions& options, Hooks hooks)
    : options_(options), hooks_(std::move(hooks)), dir_(std::move(dir)) {
  thread_ = std::jthread([this] { run(); });
}

FolderWatcher::~FolderWatcher() {
  stop();
}

void FolderWatcher::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wakeLocked();
  }
  if (thread_.joinable()) thread_.join();
}

void FolderWatcher::setDir(std::string dir) {
  std::lock_guard lock(mu_);
  dir_ = std::move(dir);
  complete_ = false;
  wakeLocked();
}

void FolderWatcher::poke() {
  std::lock_guard lock(mu_);
  wakeLocked();
}

void FolderWatcher::wakeLocked() {
  poked_ = true;
  if (watch_ != nullptr) watch_->wake();
  wake_.notify_all();
}

WalkPlan FolderWatcher::take() {
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  return takeLocked(now);
}

WalkPlan FolderWatcher::takeLocked(Clock::time_point now) {
  if (!complete_ || walkAll_ || folders_.size() > kMaxWalkFolders ||
      now - lastWhole_ >= kFullWalkPeriod) {
    walkAll_ = false;
    folders_.clear();
    lastWhole_ = now;
    return {};
  }
  return {.whole = false, .folders = std::exchange(folders_, {})};
}

void FolderWatcher::walkWhole() {
  std::lock_guard lock(mu_);
  walkAll_ = true;
}

void FolderWatcher::requestRefresh() {
  if (!hooks_.wanted()) return;
  WalkPlan plan;
  {
    std::lock_guard lock(mu_);
    if (queued_) {
      again_ = true;
      return;
    }
    queued_ = true;
    again_ = false;
    plan = takeLocked(Clock::now());
  }
  hooks_.queue(std::move(plan), [this] { started(); });
}

void FolderWatcher::started() {
  std::lock_guard lock(mu_);
  queued_ = false;
  if (again_) wakeLocked();
}

FolderWatcher::Identity FolderWatcher::identify(const std::string& parent,
                                                const std::string& root) {
  Identity id;
  if (const auto info = platform::statPath(root, true); info && info->isDir) {
    id.rootThere = true;
    id.rootDevice = info->device;
    id.rootId = info->fileId;
  }
  if (const auto info = platform::statPath(parent, true); info && info->isDir) {
    id.parentThere = true;
    id.parentDevice = info->device;
    id.parentId = info->fileId;
  }
  return id;
}

std::expected<std::unique_ptr<platform::FolderWatch>, std::string> FolderWatcher::open(
    const std::string& parent, const std::string& root) const {
  const platform::FolderWatchOptions watchOptions{.depth = kFolderLevels,
                                                  .maxWatches = options_.maxWatches};
  if (options_.openWatch) return options_.openWatch(parent, root, watchOptions);
  return platform::FolderWatch::open(parent, root, watchOptions);
}

void FolderWatcher::run() {
  std::unique_ptr<platform::FolderWatch> watch;
  std::string watched;  // the folder `watch` is for
  Identity seen;        // what its folders were when it opened
  Clock::time_point checkAt{};
  std::string parent;  // the folder above the profiles root, and the root
  std::string root;
  std::string tried;  // the folder last tried, and when to try again
  Clock::time_point retryAt{};
  bool failed = false;  // said so, and no watch has worked since
  bool moved = false;   // the folders watched were left for others
  // Changes not yet asked a refresh for: when the first came, and when one
  // is due for them (after a quiet spell, or at the latest kWatchBurst after
  // the first).
  bool news = false;
  Clock::time_point firstNews{};
  Clock::time_point refreshAt{};
  const auto drop = [&] {
    {
      std::lock_guard lock(mu_);
      watch_ = nullptr;
      complete_ = false;
      // Whatever the watch missed, the next walk finds.
      walkAll_ = true;
    }
    watch.reset();
    watched.clear();
  };
  const auto fail = [&](const std::string& why) {
    drop();
    retryAt = Clock::now() + kWatchRetry;
    requestRefresh();
    if (!std::exchange(failed, true) && options_.watchFailed) options_.watchFailed(why);
  };
  for (;;) {
    std::string dir;
    bool again = false;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      poked_ = false;
      dir = dir_;
      again = again_ && !queued_;
    }
    if (again) requestRefresh();
    const bool want = hooks_.wanted();
    if (watch && (!want || dir != watched)) drop();
    if (watch && Clock::now() >= checkAt) {
      checkAt = Clock::now() + kWatchCheck;
      if (identify(parent, root) != seen) {
        // The path now leads elsewhere: the watch is on folders no longer
        // read. A new one starts at once, and the whole tree is walked.
        drop();
        tried.clear();
        moved = true;
      }
    }
    if (dir != tried) retryAt = {};
    if (!watch && want && !dir.empty() && Clock::now() >= retryAt) {
      tried = dir;
      // Named without a trailing separator or "." and "..", as the
      // watch's reports are read against them.
      root = platform::cleanPath(profilesRoot(dir));
      const std::string chosen = platform::cleanPath(dir);
      parent = chosen == root ? platform::parentDir(root) : chosen;
      // Taken before the watch opens: a change while it opens is caught
      // at the first check.
      const Identity before = identify(parent, root);
      const auto info = platform::statPath(dir, true);
      if (!info || !info->isDir) {
        // The folder state says so; it is looked for again with the timer.
        if (std::exchange(moved, false)) requestRefresh();
        retryAt = Clock::now() + options_.refreshPeriod;
      } else if (auto opened = open(chosen == root ? "" : parent, root); !opened) {
        moved = false;
        fail(opened.error());
      } else {
        watch = std::move(*opened);
        watched = dir;
        seen = before;
        checkAt = Clock::now() + kWatchCheck;
        failed = false;
        news = false;
        // The next refresh walks the whole tree: what changed before the
        // watch began is found by that walk, what changes after it is
        // reported. One that replaces a watch on folders no longer read is
        // asked for at once.
        {
          std::lock_guard lock(mu_);
          walkAll_ = true;
          complete_ = dir_ == watched && watch->complete();
          watch_ = watch.get();
        }
        if (options_.watchStarted) options_.watchStarted();
        if (std::exchange(moved, false)) requestRefresh();
        continue;  // a poke may have come before watch_ could take it
      }
    }
    if (!watch) {
      std::unique_lock lock(mu_);
      const auto woken = [this] { return stopping_ || poked_; };
      if (want && !dir.empty()) {
        wake_.wait_until(lock, retryAt, woken);
      } else {
        wake_.wait(lock, woken);
      }
      continue;
    }
    const auto reported = watch->wait(news ? std::min(refreshAt, checkAt) : checkAt);
    if (!reported) {
      fail(reported.error());
      continue;
    }
    const auto now = Clock::now();
    if (*reported == platform::FolderWatch::News::changed) {
      if (!std::exchange(news, true)) firstNews = now;
      refreshAt = std::min(now + kWatchQuiet, firstNews + kWatchBurst);
      auto folders = watch->takeChanged();
      std::lock_guard lock(mu_);
      complete_ = dir_ == watched && watch->complete();
      for (auto& folder : folders) {
        if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) {
          folders_.push_back(std::move(folder));
        }
      }
    }
    if (news && now >= refreshAt) {
      news = false;
      requestRefresh();
    }
  }
  std::lock_guard lock(mu_);
  watch_ = nullptr;
}

}  // namespace kelvane::share
