#include "share/share.h"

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
  switch (outbox.push(m)) {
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

void Share::enqueue(Job job) {
  (void)jobs_.push(std::move(job));
}

void Share::runWorker() {
  for (;;) {
    std::optional<Job> job = jobs_.pop();
    if (!job.has_value()) return;
    (*job)();
  }
}

void Share::runTimer() {
  auto next = std::chrono::steady_clock::now() + options_.refreshPeriod;
  for (;;) {
    {
      std::unique_lock lock(timerMu_);
      if (timerWake_.wait_until(lock, next, [this] { return timerStopping_; })) return;
    }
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
    // Ticks missed while the queue was full collapse into one.
    const auto now = std::chrono::steady_clock::now();
    next += options_.refreshPeriod;
    if (next < now) next = now;
  }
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
  {
    std::lock_guard lock(mu_);
    clients_.insert(client);
  }
  for (;;) {
    auto msg = client->ws->read();
    if (!msg) break;
    if (auto request = json::decodeShareMsg(*msg)) dispatch(client, std::move(*request));
  }
  {
    std::lock_guard lock(mu_);
    clients_.erase(client);
  }
  // What still waits is dropped; a frame under way ends first, so the close
  // frame follows it whole.
  client->outbox.close();
  writer.join();
  (void)client->ws->Close();
}

void Share::dispatch(const ClientPtr& c, json::ShareMsg request) {
  if (request.Op == "hello" || request.Op == "sync") {
    {
      std::lock_guard lock(mu_);
      c->sync = c->sync || request.Sync || request.Op == "sync";
    }
    enqueue([this, c] { greet(c); });
  } else if (request.Op == "write") {
    enqueue([this, c, request = std::move(request)] { write(c, request); });
  } else if (request.Op == "choose") {
    chooseAsync();
  }
}

void Share::greet(const ClientPtr& c) {
  refresh(false);
  (void)c->send(message(folderMessage()));
  bool due = false;
  {
    std::lock_guard lock(mu_);
    due = c->sync && !c->ready && state_ == FolderState::ok;
  }
  if (due && c->send(message(allMsg(files_)))) setReady(*c);
}

void Share::refresh(bool force) {
  auto [state, root] = check();
  PathList changed;
  if (state == FolderState::ok) {
    if (!force && stateNow() != FolderState::ok) force = true;
    if (force) files_.clear();
    if (auto paths = scan(root, files_, std::chrono::system_clock::now())) {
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
    const Message all = message(allMsg(files_));
    for (const auto& c : syncing(false)) {
      if (c->send(all)) setReady(*c);
    }
    return;
  }
  for (const auto& path : changed) {
    toSyncing(message(changedMsg(path, files_.find(path))), nullptr);
  }
}

void Share::write(const ClientPtr& c, const json::ShareMsg& request) {
  const auto [state, root] = check();
  WriteOutcome outcome =
      applyWrite(state, root, files_, request, options_.durability, options_.retries);
  (void)c->send(message(std::move(outcome.reply)));
  if (outcome.notice) toSyncing(message(std::move(*outcome.notice)), c.get());
}

void Share::SetDir(const std::string& dir) {
  SavedFn saved;
  {
    std::lock_guard lock(mu_);
    dir_ = dir;
    for (const auto& c : clients_) c->ready = false;
    saved = saved_;
  }
  if (saved) saved(dir);
  enqueue([this] { refresh(true); });
}

void Share::chooseAsync() {
  // The dialog's thread is detached: stop() must not wait for a dialog the
  // user has left open, and the thread touches the share only through the
  // gate. Without a thread the choice cannot happen; the panels are told
  // the folder stands as it is.
  try {
    std::thread([gate = gate_] { chooseThrough(gate); }).detach();
  } catch (const std::system_error&) {
    toAll(message(folderMessage()));
  }
}

void Share::choose() {
  chooseThrough(gate_);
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
      if (share->pick_ && !share->picking_) {
        share->picking_ = true;
        pick = share->pick_;
        current = share->dir_;
      }
    }
    share->toAll(message(share->folderMessage()));
    if (!pick) return;
  }
  auto [chosen, ok] = pick(current);
  std::lock_guard guard(gate->mu);
  Share* share = gate->share;
  if (share == nullptr) return;
  {
    std::lock_guard lock(share->mu_);
    share->picking_ = false;
  }
  if (ok && !chosen.empty()) {
    share->SetDir(chosen);
  } else {
    share->toAll(message(share->folderMessage()));
  }
}

}  // namespace kelvane::share
