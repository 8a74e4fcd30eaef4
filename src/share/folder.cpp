#include "share/folder.h"

#include <algorithm>
#include <new>

#include "platform/files.h"
#include "share/messages.h"
#include "share/profiles.h"
#include "share/scan.h"
#include "share/write.h"

namespace kelvane::share {

Folder::Folder(std::string dir, ShareOptions options, Panels& panels)
    : options_(std::move(options)), panels_(panels), dir_(std::move(dir)) {
  worker_ = std::jthread([this] { runWorker(); });
  timer_ = std::jthread([this] { runTimer(); });
  watcher_ = std::jthread([this] { runWatcher(); });
}

Folder::~Folder() {
  stop();
}

void Folder::stop() {
  {
    // A dialog still open finds the folder stopped when it returns.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  {
    std::lock_guard lock(wakeMu_);
    stopping_ = true;
    if (watch_ != nullptr) watch_->wake();
  }
  timerWake_.notify_all();
  watchWake_.notify_all();
  if (timer_.joinable()) timer_.join();
  if (watcher_.joinable()) watcher_.join();
  jobs_.close();
  if (worker_.joinable()) worker_.join();
}

std::string Folder::dir() const {
  std::lock_guard lock(mu_);
  return dir_;
}

FolderState Folder::stateNow() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::pair<FolderState, std::string> Folder::check() const {
  const std::string current = dir();
  if (current.empty()) return {FolderState::none, ""};
  const auto info = platform::statPath(current, true);
  if (!info || !info->isDir) return {FolderState::missing, ""};
  return {FolderState::ok, profilesRoot(current)};
}

std::string Folder::folderMessage() const {
  std::lock_guard lock(mu_);
  return folderMsg(FolderView{dir_, picker_, picking_, state_});
}

void Folder::setPicker(bool picker) {
  std::lock_guard lock(mu_);
  picker_ = picker;
}

void Folder::setDir(const std::string& dir) {
  {
    std::lock_guard lock(mu_);
    dir_ = dir;
    watchComplete_ = false;  // until a watch of the new folder starts
  }
  // Nobody holds the new folder's snapshot: no change notice reaches a
  // panel before its new one. (A refresh already under way may still
  // announce what it found to a panel not yet cleared; its notices are
  // then against the cache the panel holds, so it stays in step.)
  panels_.clearReady();
  pokeWatcher();
  enqueue([this] { refresh(true); });
}

std::optional<std::string> Folder::beginChoice() {
  std::optional<std::string> current;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return std::nullopt;
    if (!picking_) {
      picking_ = true;
      current = dir_;
    }
  }
  // Either way the panels learn that a dialog is open.
  panels_.toAll(message(folderMessage()));
  return current;
}

bool Folder::finishChoice(const std::string& chosen) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    picking_ = false;
  }
  if (chosen.empty()) {
    panels_.toAll(message(folderMessage()));
    return false;
  }
  // Its forced refresh tells the panels, picking false.
  setDir(chosen);
  return true;
}

std::uint64_t Folder::enqueue(Job job) {
  return jobs_.push(std::move(job)).value_or(0);
}

std::uint64_t Folder::queueGreeting(std::uint64_t id) {
  return enqueue([this, id] { greet(id); });
}

std::uint64_t Folder::queueWrite(const ClientPtr& c, ShareMsg request, WriteBudget::Ticket ticket) {
  return enqueue(
      [this, c, request = std::move(request), ticket = std::move(ticket)] { write(c, request); });
}

Message Folder::snapshot() {
  if (Message held = snapshot_.lock(); held && snapshotOf_ == files_.generation()) return held;
  Message built = message(allMsg(files_));
  snapshot_ = built;
  snapshotOf_ = files_.generation();
  return built;
}

void Folder::dropStaleSnapshot() {
  if (snapshotOf_ == files_.generation()) return;
  const Message old = snapshot_.lock();
  snapshot_.reset();
  if (!old || old->size() < options_.outboxBytes / 4) return;
  // A panel still taking a large snapshot that the folder has moved past
  // would pin a copy of the whole folder for as long as it does not read:
  // it is given up, and reconnects for a fresh one.
  panels_.closeHolding(old.get());
}

void Folder::runWorker() {
  for (;;) {
    std::optional<Job> job = jobs_.pop();
    if (!job.has_value()) return;
    // Each job answers a shortage of memory itself; this is the last line,
    // so that no job can end the process.
    try {
      (*job)();
    } catch (const std::bad_alloc&) {
      rebuildDue_ = true;
    }
    dropStaleSnapshot();
  }
}

void Folder::runTimer() {
  auto next = std::chrono::steady_clock::now() + options_.refreshPeriod;
  for (;;) {
    {
      std::unique_lock lock(wakeMu_);
      if (timerWake_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
    queueRefresh();
    // Ticks missed while the queue was full collapse into one.
    const auto now = std::chrono::steady_clock::now();
    next += options_.refreshPeriod;
    if (next < now) next = now;
  }
}

void Folder::queueRefresh() {
  if (panels_.any() && !queued_.exchange(true)) {
    enqueue([this] {
      queued_.store(false);
      refresh(false);
    });
  }
}

void Folder::panelsChanged() {
  pokeWatcher();
}

void Folder::pokeWatcher() {
  {
    std::lock_guard lock(wakeMu_);
    watchPoked_ = true;
    if (watch_ != nullptr) watch_->wake();
  }
  watchWake_.notify_all();
}

void Folder::runWatcher() {
  using Clock = std::chrono::steady_clock;
  std::unique_ptr<platform::FolderWatch> watch;
  std::string watched;  // the folder `watch` is for
  std::string tried;    // the folder last tried, and when to try again
  Clock::time_point retryAt{};
  bool failed = false;  // said so, and no watch has worked since
  // Changes not yet refreshed: when the first came, and when a refresh is
  // due for them (after a quiet spell, or at the latest kWatchBurst after
  // the first).
  bool news = false;
  Clock::time_point firstNews{};
  Clock::time_point refreshAt{};
  const auto drop = [&] {
    {
      std::lock_guard lock(wakeMu_);
      watch_ = nullptr;
    }
    watch.reset();
    watched.clear();
    std::lock_guard lock(mu_);
    watchComplete_ = false;
  };
  const auto fail = [&](const std::string& why) {
    drop();
    retryAt = Clock::now() + kWatchRetry;
    // Whatever the watch missed, the next walk finds.
    walkWhole();
    queueRefresh();
    if (!std::exchange(failed, true) && options_.watchFailed) options_.watchFailed(why);
  };
  for (;;) {
    {
      std::lock_guard lock(wakeMu_);
      if (stopping_) break;
      watchPoked_ = false;
    }
    const bool want = panels_.any();
    const std::string dir = this->dir();
    if (watch && (!want || dir != watched)) drop();
    if (dir != tried) retryAt = {};
    if (!watch && want && !dir.empty() && Clock::now() >= retryAt) {
      tried = dir;
      const auto info = platform::statPath(dir, true);
      if (!info || !info->isDir) {
        // The folder state says so; it is looked for again with the timer.
        retryAt = Clock::now() + options_.refreshPeriod;
      } else if (auto opened = platform::FolderWatch::open(
                     dir, profilesRoot(dir),
                     {.depth = kWatchDepth, .maxWatches = options_.maxWatches});
                 !opened) {
        fail(opened.error());
      } else {
        watch = std::move(*opened);
        watched = dir;
        failed = false;
        news = false;
        // The next refresh walks: what changed before the watch began is
        // found by that walk, what changes after it is reported.
        {
          std::lock_guard lock(mu_);
          walkAll_ = true;
          if (dir_ == watched) watchComplete_ = watch->complete();
        }
        {
          std::lock_guard lock(wakeMu_);
          watch_ = watch.get();
        }
        if (options_.watchStarted) options_.watchStarted();
        continue;  // a poke may have come before watch_ could take it
      }
    }
    if (!watch) {
      std::unique_lock lock(wakeMu_);
      const auto woken = [this] { return stopping_ || watchPoked_; };
      if (want && !dir.empty()) {
        watchWake_.wait_until(lock, retryAt, woken);
      } else {
        watchWake_.wait(lock, woken);
      }
      continue;
    }
    const auto due = news ? refreshAt : Clock::now() + std::chrono::minutes(1);
    const auto reported = watch->wait(due);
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
      if (dir_ == watched) watchComplete_ = watch->complete();
      for (auto& folder : folders) {
        if (std::find(walkFolders_.begin(), walkFolders_.end(), folder) == walkFolders_.end()) {
          walkFolders_.push_back(std::move(folder));
        }
      }
    }
    if (news && now >= refreshAt) {
      news = false;
      queueRefresh();
    }
  }
  std::lock_guard lock(wakeMu_);
  watch_ = nullptr;
}

std::optional<std::vector<std::string>> Folder::walkPlan(bool force) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (force || !watchComplete_ || walkAll_ || walkFolders_.size() > kMaxWalkFolders ||
      now - lastWalk_ >= kFullWalkPeriod) {
    walkAll_ = false;
    walkFolders_.clear();
    lastWalk_ = now;
    return std::vector<std::string>{""};
  }
  if (walkFolders_.empty()) return std::nullopt;
  return std::exchange(walkFolders_, {});
}

void Folder::walkWhole() {
  std::lock_guard lock(mu_);
  walkAll_ = true;
}

void Folder::greet(std::uint64_t id) {
  const Hellos hellos = panels_.takeGreeting(id);
  if (hellos.empty()) return;
  // One refresh answers every hello that came while this job waited.
  refresh(false);
  const Message folder = message(folderMessage());
  for (const auto& [c, count] : hellos) {
    for (int i = 0; i < count; ++i) (void)c->send(folder);
    const bool due = panels_.snapshotDue(*c) && stateNow() == FolderState::ok;
    // A cache still to be read afresh is no snapshot: the full send of
    // that refresh brings it.
    if (!due || rebuildDue_) continue;
    try {
      if (c->send(snapshot())) panels_.setReady(*c);
    } catch (const std::bad_alloc&) {
      // No snapshot for it now: it reconnects and asks again.
      c->ws->stream().close();
    }
  }
}

void Folder::refresh(bool force) {
  try {
    refreshOnce(force || std::exchange(rebuildDue_, false));
  } catch (const std::bad_alloc&) {
    // The cache may hold changes not yet announced: the next refresh reads
    // the folder afresh and sends everyone the whole of it.
    rebuildDue_ = true;
  }
  if (options_.refreshed) options_.refreshed();
}

void Folder::refreshOnce(bool force) {
  auto [state, root] = check();
  PathList changed;
  if (state == FolderState::ok) {
    if (!force && stateNow() != FolderState::ok) force = true;
    if (force) files_.clear();
    auto folders = walkPlan(force);
    if (!folders) return;  // nothing changed since the last walk
    auto paths = scan(root, files_, std::chrono::system_clock::now(), std::move(*folders));
    if (!paths && paths.error().transient) {
      // Out of descriptors or memory for the moment: nothing new is known
      // of the folder, whose state stands, and the next refresh tries
      // again; an emptied cache is read afresh then.
      if (force) rebuildDue_ = true;
      walkWhole();
      return;
    }
    if (paths) {
      changed = std::move(*paths);
    } else {
      state = FolderState::missing;
    }
  }
  FolderState old = FolderState::unchecked;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(state_, state);
  }
  if (state != FolderState::ok) files_.clear();
  if (state != old || force) panels_.toAll(message(folderMessage()));
  if (state == FolderState::ok && (old != FolderState::ok || force)) {
    const Message all = snapshot();
    for (const auto& c : panels_.syncing(false)) {
      if (c->send(all)) panels_.setReady(*c);
    }
    return;
  }
  for (const auto& path : changed) {
    panels_.toSyncing(message(changedMsg(path, files_.find(path))), nullptr);
  }
}

void Folder::write(const ClientPtr& c, const ShareMsg& request) {
  const auto [state, root] = check();
  try {
    WriteOutcome outcome =
        applyWrite(state, root, files_, request, options_.durability, options_.retries);
    (void)c->send(message(std::move(outcome.reply)));
    if (outcome.notice) panels_.toSyncing(message(std::move(*outcome.notice)), c.get());
  } catch (const std::bad_alloc&) {
    // The disk may have the new content already; the cache and the panels
    // catch up when the folder is next read afresh.
    rebuildDue_ = true;
    (void)c->send(message(errorMsg(request.ID, request.Path, kErrNoMemory)));
  }
}

}  // namespace kelvane::share
