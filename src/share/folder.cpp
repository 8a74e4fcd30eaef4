#include "share/folder.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <new>

#include "platform/files.h"
#include "share/messages.h"
#include "share/profiles.h"
#include "share/scan.h"
#include "share/write.h"

namespace kelvane::share {

Folder::Folder(std::string dir, ShareOptions options, Panels& panels)
    : options_(std::move(options)), panels_(panels), dir_(std::move(dir)) {
  // The watcher first: the timer takes its plans.
  watcher_.emplace(dir_, options_,
                   FolderWatcher::Hooks{
                       .wanted = [this] { return panels_.any(); },
                       .queue =
                           [this](WalkPlan plan, std::function<void()> started) {
                             enqueue(nullptr,
                                     [this, plan = std::move(plan), started = std::move(started)] {
                                       started();
                                       refresh(plan);
                                     });
                           },
                   });
  worker_ = std::jthread([this] { runWorker(); });
  timer_ = std::jthread([this] { runTimer(); });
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
  }
  timerWake_.notify_all();
  if (timer_.joinable()) timer_.join();
  if (watcher_) watcher_->stop();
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
  }
  // Until a watch of the new folder starts, every walk is whole.
  watcher_->setDir(dir);
  // Nobody holds the new folder's snapshot: no change notice reaches a
  // panel before its new one. (A refresh already under way may still
  // announce what it found to a panel not yet cleared; its notices are
  // then against the cache the panel holds, so it stays in step.)
  panels_.clearReady();
  enqueue(nullptr, [this] { refresh(WalkPlan{}, true); });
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

std::uint64_t Folder::enqueue(Asker asker, Job job) {
  return jobs_.push(asker, std::move(job)).value_or(0);
}

std::uint64_t Folder::queueGreeting(const ShareClient& c, std::uint64_t id) {
  return enqueue(&c, [this, id, plan = watcher_->take()] { greet(id, plan); });
}

std::uint64_t Folder::queueWrite(const ClientPtr& c, ShareMsg request, WriteBudget::Ticket ticket) {
  return enqueue(c.get(), [this, c, request = std::move(request), ticket = std::move(ticket)] {
    write(c, request);
  });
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
    enqueue(nullptr, [this, plan = watcher_->take()] {
      queued_.store(false);
      refresh(plan);
    });
  }
}

void Folder::panelsChanged() {
  watcher_->poke();
}

void Folder::greet(std::uint64_t id, const WalkPlan& plan) {
  const Hellos hellos = panels_.takeGreeting(id);
  if (hellos.empty()) {
    // The panel has gone, but its plan is walked all the same: nothing else
    // will walk it.
    refresh(plan);
    return;
  }
  // One refresh answers every hello the panel sent while this job waited.
  refresh(plan);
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

void Folder::refresh(const WalkPlan& plan, bool force) {
  try {
    refreshOnce(plan, force || std::exchange(rebuildDue_, false));
  } catch (const std::bad_alloc&) {
    // The cache may hold changes not yet announced: the next refresh reads
    // the folder afresh and sends everyone the whole of it.
    rebuildDue_ = true;
  }
  if (options_.refreshed) options_.refreshed();
}

std::vector<std::string> Folder::changedLinks(const std::string& root) const {
  std::vector<std::string> folders;
  for (const auto& path : linked_) {
    const DiskFile* cached = files_.find(path);
    const auto info = platform::statBelow(root, path);
    if (cached != nullptr && info && cached->mod == info->modNanos && cached->size == info->size) {
      continue;
    }
    const auto slash = path.rfind('/');
    folders.push_back(slash == std::string::npos ? "" : path.substr(0, slash));
  }
  return folders;
}

void Folder::refreshOnce(const WalkPlan& plan, bool force) {
  auto [state, root] = check();
  PathList changed;
  if (state == FolderState::ok) {
    if (!force && stateNow() != FolderState::ok) force = true;
    if (force) files_.clear();
    const bool whole = force || plan.whole;
    std::vector<std::string> folders;
    if (whole) {
      folders.emplace_back();
    } else {
      folders = plan.folders;
      for (auto& folder : changedLinks(root)) folders.push_back(std::move(folder));
      if (folders.empty()) return;  // nothing changed since the last walk
    }
    std::vector<std::string> linked;
    auto paths = scan(root, files_, std::chrono::system_clock::now(), std::move(folders), &linked);
    if (!paths && paths.error().is(platform::FileError::Kind::transient)) {
      // Out of descriptors or memory for the moment: nothing new is known
      // of the folder, whose state stands, and the next refresh tries
      // again; an emptied cache is read afresh then.
      if (force) rebuildDue_ = true;
      watcher_->walkWhole();
      return;
    }
    if (paths) {
      // A narrowed walk adds what it met; a link gone stays looked at
      // until the next whole walk.
      if (whole) linked_.clear();
      linked_.insert(linked_.end(), std::make_move_iterator(linked.begin()),
                     std::make_move_iterator(linked.end()));
      std::sort(linked_.begin(), linked_.end());
      linked_.erase(std::unique(linked_.begin(), linked_.end()), linked_.end());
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
  // A write sent right before its panel went still lands and is announced;
  // only its reply, which nobody would read, is not built.
  const bool answer = panels_.present(c);
  try {
    const WriteResult result =
        applyWrite(state, root, files_, request, options_.durability, options_.retries);
    WriteOutcome told = writeMessages(request, result, answer);
    if (answer) (void)c->send(message(std::move(told.reply)));
    if (told.notice) panels_.toSyncing(message(std::move(*told.notice)), c.get());
  } catch (const std::bad_alloc&) {
    // The disk may have the new content already; the cache and the panels
    // catch up when the folder is next read afresh.
    rebuildDue_ = true;
    (void)c->send(message(errorMsg(request.ID, request.Path, kErrNoMemory)));
  }
}

}  // namespace kelvane::share
