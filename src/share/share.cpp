#include "share/share.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>

#include "platform/files.h"
#include "share/profiles.h"
#include "share/scan.h"

namespace kelvane::share {

Share::Share(std::string dir, ShareOptions options)
    : options_(std::move(options)), dir_(std::move(dir)) {
  gate_->share = this;
  worker_ = std::jthread([this] { runWorker(); });
  timer_ = std::jthread([this] { runTimer(); });
  watcher_ = std::jthread([this] { runWatcher(); });
}

Share::~Share() {
  stop();
}

void Share::stop() {
  {
    // Waits for a folder-choice thread that is setting the folder; one
    // whose dialog is still open finds the share gone when it returns.
    std::lock_guard lock(gate_->mu);
    gate_->share = nullptr;
  }
  {
    std::lock_guard lock(timerMu_);
    timerStopping_ = true;
  }
  timerWake_.notify_all();
  if (timer_.joinable()) timer_.join();
  {
    std::lock_guard lock(watchMu_);
    watchStopping_ = true;
    if (watch_ != nullptr) watch_->wake();
  }
  watchWake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  {
    std::lock_guard lock(writesMu_);
    stopping_ = true;
  }
  writesRoom_.notify_all();
  jobs_.close();
  if (worker_.joinable()) worker_.join();
  std::vector<ClientPtr> all;
  {
    std::lock_guard lock(mu_);
    all.assign(clients_.begin(), clients_.end());
  }
  for (const auto& c : all) c->ws->stream().close();
}

void Share::setPick(PickFn pick) {
  std::lock_guard lock(mu_);
  pick_ = std::move(pick);
}

void Share::setSaved(SavedFn saved) {
  std::lock_guard lock(mu_);
  saved_ = std::move(saved);
}

std::string Share::Dir() const {
  std::lock_guard lock(mu_);
  return dir_;
}

FolderState Share::stateNow() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::pair<FolderState, std::string> Share::check() const {
  const std::string dir = Dir();
  if (dir.empty()) return {FolderState::none, ""};
  const auto info = platform::statPath(dir, true);
  if (!info || !info->isDir) return {FolderState::missing, ""};
  return {FolderState::ok, profilesRoot(dir)};
}

std::string Share::folderMessage() const {
  std::lock_guard lock(mu_);
  return folderMsg(FolderView{dir_, static_cast<bool>(pick_), picking_, state_});
}

std::vector<ClientPtr> Share::syncing(bool readyOnly) const {
  std::lock_guard lock(mu_);
  std::vector<ClientPtr> out;
  for (const auto& c : clients_) {
    if (c->sync && (!readyOnly || c->ready)) out.push_back(c);
  }
  return out;
}

bool ShareClient::send(const Message& m) {
  Outbox::Queued queued = Outbox::Queued::closed;
  try {
    queued = outbox.push(m);
  } catch (const std::bad_alloc&) {
    queued = Outbox::Queued::full;
  }
  switch (queued) {
    case Outbox::Queued::yes:
      return true;
    case Outbox::Queued::full:
      // It reconnects and starts again from a snapshot; closing wakes its
      // session's read, which then ends the session.
      ws->stream().close();
      return false;
    case Outbox::Queued::closed:
      break;
  }
  return false;
}

void ShareClient::writeQueued() {
  while (const Message m = outbox.pop()) {
    if (!ws->sendText(*m)) {
      outbox.close();
      ws->stream().close();
      return;
    }
  }
}

void Share::toSyncing(const Message& msg, const ShareClient* except) const {
  for (const auto& c : syncing(true)) {
    if (c.get() != except) (void)c->send(msg);
  }
}

void Share::toAll(const Message& msg) const {
  std::vector<ClientPtr> all;
  {
    std::lock_guard lock(mu_);
    all.assign(clients_.begin(), clients_.end());
  }
  for (const auto& c : all) (void)c->send(msg);
}

void Share::setReady(ShareClient& c) {
  std::lock_guard lock(mu_);
  c.ready = true;
}

std::uint64_t Share::enqueue(Job job) {
  return jobs_.push(std::move(job)).value_or(0);
}

class Share::WriteTicket {
 public:
  WriteTicket(Share& share, std::size_t bytes) : share_(&share), bytes_(bytes) {}
  WriteTicket(WriteTicket&& other) noexcept
      : share_(std::exchange(other.share_, nullptr)), bytes_(other.bytes_) {}
  WriteTicket& operator=(WriteTicket&&) = delete;
  ~WriteTicket() {
    if (share_ != nullptr) share_->releaseWrite(bytes_);
  }

 private:
  Share* share_;
  std::size_t bytes_;
};

bool Share::reserveWrite(std::size_t bytes) {
  std::unique_lock lock(writesMu_);
  // One write of any size may wait alone.
  writesRoom_.wait(lock, [&] {
    return stopping_ || queuedWrites_ == 0 || queuedWrites_ + bytes <= options_.queuedWriteBytes;
  });
  if (stopping_) return false;
  queuedWrites_ += bytes;
  return true;
}

void Share::releaseWrite(std::size_t bytes) {
  {
    std::lock_guard lock(writesMu_);
    queuedWrites_ -= bytes;
  }
  writesRoom_.notify_all();
}

Message Share::snapshot() {
  if (Message held = snapshot_.lock(); held && snapshotOf_ == files_.generation()) return held;
  Message built = message(allMsg(files_));
  snapshot_ = built;
  snapshotOf_ = files_.generation();
  return built;
}

void Share::dropStaleSnapshot() {
  if (snapshotOf_ == files_.generation()) return;
  const Message old = snapshot_.lock();
  snapshot_.reset();
  if (!old || old->size() < options_.outboxBytes / 4) return;
  // A panel still taking a large snapshot that the folder has moved past
  // would pin a copy of the whole folder for as long as it does not read:
  // it is given up, and reconnects for a fresh one.
  std::vector<ClientPtr> all;
  {
    std::lock_guard lock(mu_);
    all.assign(clients_.begin(), clients_.end());
  }
  for (const auto& c : all) {
    if (c->outbox.holds(old.get())) c->ws->stream().close();
  }
}

void Share::runWorker() {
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

void Share::runTimer() {
  auto next = std::chrono::steady_clock::now() + options_.refreshPeriod;
  for (;;) {
    {
      std::unique_lock lock(timerMu_);
      if (timerWake_.wait_until(lock, next, [this] { return timerStopping_; })) return;
    }
    queueRefresh();
    // Ticks missed while the queue was full collapse into one.
    const auto now = std::chrono::steady_clock::now();
    next += options_.refreshPeriod;
    if (next < now) next = now;
  }
}

void Share::queueRefresh() {
  bool anyPanel = false;
  {
    std::lock_guard lock(mu_);
    anyPanel = !clients_.empty();
  }
  if (anyPanel && !queued_.exchange(true)) {
    enqueue([this] {
      queued_.store(false);
      refresh(false);
    });
  }
}

void Share::pokeWatcher() {
  {
    std::lock_guard lock(watchMu_);
    watchPoked_ = true;
    if (watch_ != nullptr) watch_->wake();
  }
  watchWake_.notify_all();
}

void Share::runWatcher() {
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
      std::lock_guard lock(watchMu_);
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
      std::lock_guard lock(watchMu_);
      if (watchStopping_) break;
      watchPoked_ = false;
    }
    bool want = false;
    std::string dir;
    {
      std::lock_guard lock(mu_);
      want = !clients_.empty();
      dir = dir_;
    }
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
          std::lock_guard lock(watchMu_);
          watch_ = watch.get();
        }
        if (options_.watchStarted) options_.watchStarted();
        continue;  // a poke may have come before watch_ could take it
      }
    }
    if (!watch) {
      std::unique_lock lock(watchMu_);
      const auto woken = [this] { return watchStopping_ || watchPoked_; };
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
  std::lock_guard lock(watchMu_);
  watch_ = nullptr;
}

std::optional<std::vector<std::string>> Share::walkPlan(bool force) {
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

void Share::walkWhole() {
  std::lock_guard lock(mu_);
  walkAll_ = true;
}

void Share::serve(net::ResponseWriter& w, const net::Request&, std::string_view key) {
  auto ws = wsconn::acceptWS(w, key);
  if (!ws) return;
  auto client = std::make_shared<ShareClient>(std::move(*ws), options_.outboxBytes);
  std::jthread writer;
  try {
    writer = std::jthread([&c = *client] { c.writeQueued(); });
  } catch (const std::system_error&) {
    // No thread to write with: the panel is turned away before it counts.
    (void)client->ws->Close();
    return;
  }
  bool first = false;
  {
    std::lock_guard lock(mu_);
    clients_.insert(client);
    first = clients_.size() == 1;
  }
  if (first) pokeWatcher();
  try {
    for (;;) {
      auto msg = client->ws->read();
      if (!msg) break;
      auto request = decodeShareMsg(*msg);
      msg->clear();
      msg->shrink_to_fit();  // a write's content waits in the request alone
      if (!request) continue;
      if (request->Op == "write" && !reserveWrite(request->Data.size())) break;
      dispatch(client, std::move(*request));
    }
  } catch (const std::bad_alloc&) {
    // Out of memory for this panel's message: the panel goes, the rest stay.
  }
  bool last = false;
  {
    std::lock_guard lock(mu_);
    clients_.erase(client);
    last = clients_.empty();
  }
  if (last) pokeWatcher();
  // What still waits is dropped; a frame under way ends first, so the close
  // frame follows it whole.
  client->outbox.close();
  writer.join();
  (void)client->ws->Close();
}

void Share::dispatch(const ClientPtr& c, ShareMsg request) {
  if (request.Op == "hello" || request.Op == "sync") {
    {
      std::lock_guard lock(mu_);
      c->sync = c->sync || request.Sync || request.Op == "sync";
    }
    hello(c);
  } else if (request.Op == "write") {
    WriteTicket ticket(*this, request.Data.size());
    c->lastJob = enqueue(
        [this, c, request = std::move(request), ticket = std::move(ticket)] { write(c, request); });
  } else if (request.Op == "choose") {
    chooseInBackground();
  }
}

void Share::hello(const ClientPtr& c) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (greets_.empty() || !greets_.back().runsAfter(c->lastJob)) {
      greets_.push_back({.id = ++greetIds_, .place = std::nullopt, .hellos = {}});
      id = greetIds_;
    }
    auto& hellos = greets_.back().hellos;
    auto it = std::find_if(hellos.rbegin(), hellos.rend(),
                           [&](const auto& waiting) { return waiting.first == c; });
    if (it == hellos.rend()) {
      hellos.emplace_back(c, 1);
    } else {
      ++it->second;
    }
  }
  if (id == 0) return;  // answered by a greeting already queued
  const std::uint64_t place = enqueue([this, id] { greet(id); });
  c->lastJob = place;
  std::lock_guard lock(mu_);
  for (auto& g : greets_) {
    if (g.id == id) g.place = place;
  }
}

void Share::greet(std::uint64_t id) {
  std::vector<std::pair<ClientPtr, int>> hellos;
  {
    std::lock_guard lock(mu_);
    const auto it =
        std::find_if(greets_.begin(), greets_.end(), [&](const auto& g) { return g.id == id; });
    if (it == greets_.end()) return;
    hellos = std::move(it->hellos);
    greets_.erase(it);
  }
  // One refresh answers every hello that came while this job waited.
  refresh(false);
  const Message folder = message(folderMessage());
  for (const auto& [c, count] : hellos) {
    for (int i = 0; i < count; ++i) (void)c->send(folder);
    bool due = false;
    {
      std::lock_guard lock(mu_);
      due = c->sync && !c->ready && state_ == FolderState::ok;
    }
    // A cache still to be read afresh is no snapshot: the full send of
    // that refresh brings it.
    if (!due || rebuildDue_) continue;
    try {
      if (c->send(snapshot())) setReady(*c);
    } catch (const std::bad_alloc&) {
      // No snapshot for it now: it reconnects and asks again.
      c->ws->stream().close();
    }
  }
}

void Share::refresh(bool force) {
  try {
    refreshOnce(force || std::exchange(rebuildDue_, false));
  } catch (const std::bad_alloc&) {
    // The cache may hold changes not yet announced: the next refresh reads
    // the folder afresh and sends everyone the whole of it.
    rebuildDue_ = true;
  }
  if (options_.refreshed) options_.refreshed();
}

void Share::refreshOnce(bool force) {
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
  if (state != old || force) toAll(message(folderMessage()));
  if (state == FolderState::ok && (old != FolderState::ok || force)) {
    const Message all = snapshot();
    for (const auto& c : syncing(false)) {
      if (c->send(all)) setReady(*c);
    }
    return;
  }
  for (const auto& path : changed) {
    toSyncing(message(changedMsg(path, files_.find(path))), nullptr);
  }
}

void Share::write(const ClientPtr& c, const ShareMsg& request) {
  const auto [state, root] = check();
  try {
    WriteOutcome outcome =
        applyWrite(state, root, files_, request, options_.durability, options_.retries);
    (void)c->send(message(std::move(outcome.reply)));
    if (outcome.notice) toSyncing(message(std::move(*outcome.notice)), c.get());
  } catch (const std::bad_alloc&) {
    // The disk may have the new content already; the cache and the panels
    // catch up when the folder is next read afresh.
    rebuildDue_ = true;
    (void)c->send(message(errorMsg(request.ID, request.Path, kErrNoMemory)));
  }
}

void Share::SetDir(const std::string& dir) {
  SavedFn saved;
  {
    std::lock_guard lock(mu_);
    dir_ = dir;
    watchComplete_ = false;  // until a watch of the new folder starts
    for (const auto& c : clients_) c->ready = false;
    saved = saved_;
  }
  pokeWatcher();
  if (saved) saved(dir);
  enqueue([this] { refresh(true); });
}

bool Share::claimChoice() {
  {
    std::lock_guard lock(mu_);
    if (pick_ && !choosing_) {
      choosing_ = true;
      return true;
    }
  }
  toAll(message(folderMessage()));
  return false;
}

void Share::chooseInBackground() {
  if (!claimChoice()) return;
  // The dialog's thread is detached: stop() must not wait for a dialog the
  // user has left open, and the thread touches the share only through the
  // gate. Without a thread the choice cannot happen; the panels are told
  // the folder stands as it is.
  try {
    std::thread([gate = gate_] { chooseThrough(gate); }).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(mu_);
      choosing_ = false;
    }
    toAll(message(folderMessage()));
  }
}

void Share::choose() {
  if (claimChoice()) chooseThrough(gate_);
}

void Share::chooseThrough(const std::shared_ptr<PickerGate>& gate) {
  PickFn pick;
  std::string current;
  {
    std::lock_guard guard(gate->mu);
    Share* share = gate->share;
    if (share == nullptr) return;
    {
      std::lock_guard lock(share->mu_);
      share->picking_ = true;
      pick = share->pick_;
      current = share->dir_;
    }
    share->toAll(message(share->folderMessage()));
  }
  auto [chosen, ok] = pick(current);
  std::lock_guard guard(gate->mu);
  Share* share = gate->share;
  if (share == nullptr) return;
  {
    std::lock_guard lock(share->mu_);
    share->picking_ = false;
    share->choosing_ = false;
  }
  if (ok && !chosen.empty()) {
    share->SetDir(chosen);
  } else {
    share->toAll(message(share->folderMessage()));
  }
}

}  // namespace kelvane::share
