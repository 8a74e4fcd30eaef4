#include "share/panels.h"

#include <algorithm>
#include <new>

namespace kelvane::share {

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
    if (!ws->writeFrame(wsconn::kText, m->parts())) {
      outbox.close();
      ws->stream().close();
      return;
    }
  }
}

bool Panels::add(const ClientPtr& c) {
  std::lock_guard lock(mu_);
  clients_.insert(c);
  return clients_.size() == 1;
}

bool Panels::remove(const ClientPtr& c) {
  std::lock_guard lock(mu_);
  clients_.erase(c);
  if (!clients_.empty()) return false;
  emptied_.notify_all();
  return true;
}

bool Panels::any() const {
  std::lock_guard lock(mu_);
  return !clients_.empty();
}

bool Panels::present(const ClientPtr& c) const {
  std::lock_guard lock(mu_);
  return clients_.contains(c);
}

void Panels::markSync(ShareClient& c, bool sync) {
  std::lock_guard lock(mu_);
  c.sync = c.sync || sync;
}

void Panels::setReady(ShareClient& c) {
  std::lock_guard lock(mu_);
  c.ready = true;
}

void Panels::clearReady() {
  std::lock_guard lock(mu_);
  for (const auto& c : clients_) c->ready = false;
}

bool Panels::snapshotDue(const ShareClient& c) const {
  std::lock_guard lock(mu_);
  return c.sync && !c.ready;
}

std::vector<ClientPtr> Panels::all() const {
  std::lock_guard lock(mu_);
  return {clients_.begin(), clients_.end()};
}

std::vector<ClientPtr> Panels::syncing(bool readyOnly) const {
  std::lock_guard lock(mu_);
  std::vector<ClientPtr> out;
  for (const auto& c : clients_) {
    if (c->sync && (!readyOnly || c->ready)) out.push_back(c);
  }
  return out;
}

void Panels::toAll(const Message& msg) const {
  for (const auto& c : all()) (void)c->send(msg);
}

void Panels::toSyncing(const Message& msg, const ShareClient* except) const {
  for (const auto& c : syncing(true)) {
    if (c.get() != except) (void)c->send(msg);
  }
}

void Panels::closeHolding(const MessageText* text) const {
  for (const auto& c : all()) {
    if (c->outbox.holds(text)) c->ws->stream().close();
  }
}

void Panels::closeAll() const {
  for (const auto& c : all()) c->ws->stream().close();
}

void Panels::goAway(std::chrono::milliseconds each, net::Deadline by) const {
  for (const auto& c : all()) {
    // What still waits is dropped: the close follows the frame under way.
    c->outbox.close();
    if (!c->ws->goAway(std::min(by, net::Clock::now() + each))) c->ws->stream().close();
  }
}

bool Panels::waitGone(net::Deadline by) {
  std::unique_lock lock(mu_);
  return emptied_.wait_until(lock, by, [this] { return clients_.empty(); });
}

std::uint64_t Panels::hello(const ClientPtr& c) {
  std::lock_guard lock(mu_);
  const auto own = std::find_if(greets_.rbegin(), greets_.rend(),
                                [&](const auto& g) { return g.hellos.front().first == c; });
  if (own != greets_.rend() && own->runsAfter(c->lastJob)) {
    ++own->hellos.front().second;
    return 0;
  }
  greets_.push_back({.id = ++greetIds_, .place = std::nullopt, .hellos = {{c, 1}}});
  return greetIds_;
}

void Panels::greetingQueued(std::uint64_t id, std::uint64_t place) {
  std::lock_guard lock(mu_);
  for (auto& g : greets_) {
    if (g.id == id) g.place = place;
  }
}

Hellos Panels::takeGreeting(std::uint64_t id) {
  std::lock_guard lock(mu_);
  const auto it =
      std::find_if(greets_.begin(), greets_.end(), [&](const auto& g) { return g.id == id; });
  if (it == greets_.end()) return {};
  Hellos hellos = std::move(it->hellos);
  greets_.erase(it);
  std::erase_if(hellos, [this](const auto& waiting) { return !clients_.contains(waiting.first); });
  return hellos;
}

}  // namespace kelvane::share
