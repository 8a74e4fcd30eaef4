#include "share/share.h"

#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "share/messages.h"

namespace kelvane::share {

namespace {

// Messages up to this size are read without taking budget.
constexpr std::uint64_t kUncountedMessage = 64 << 10;

}  // namespace

Share::Share(std::string dir, ShareOptions options)
    : outboxBytes_(options.outboxBytes),
      sessionsPerOrigin_(options.sessionsPerOrigin),
      largeMessageTime_(options.largeMessageTime),
      budget_(options.queuedWriteBytes),
      folder_(std::move(dir), std::move(options), panels_) {}

Share::~Share() {
  stop();
}

void Share::stop() {
  budget_.stop();
  folder_.stop();
  panels_.closeAll();
}

void Share::goAway(net::Deadline by) {
  // One panel that reads nothing costs the others little of the time.
  constexpr auto kEach = std::chrono::milliseconds(250);
  panels_.goAway(kEach, by);
}

void Share::setChooser(FolderChooser* chooser) {
  chooser_.store(chooser);
  folder_.setPicker(chooser != nullptr);
}

std::string Share::Dir() const {
  return folder_.dir();
}

void Share::SetDir(const std::string& dir) {
  folder_.setDir(dir);
}

std::optional<std::string> Share::beginChoice() {
  return folder_.beginChoice();
}

bool Share::finishChoice(const std::string& chosen) {
  return folder_.finishChoice(chosen);
}

class Share::OriginSlot {
 public:
  // Empty when the origin has all its sessions open already.
  static std::optional<OriginSlot> claim(Share& share, std::string origin) {
    std::lock_guard lock(share.originsMu_);
    std::size_t& open = share.sessionsOf_[origin];
    if (open >= share.sessionsPerOrigin_) return std::nullopt;
    ++open;
    return OriginSlot(share, std::move(origin));
  }
  OriginSlot(OriginSlot&& other) noexcept
      : share_(std::exchange(other.share_, nullptr)), origin_(std::move(other.origin_)) {}
  OriginSlot& operator=(OriginSlot&&) = delete;
  ~OriginSlot() {
    if (share_ == nullptr) return;
    std::lock_guard lock(share_->originsMu_);
    if (--share_->sessionsOf_[origin_] == 0) share_->sessionsOf_.erase(origin_);
  }

 private:
  OriginSlot(Share& share, std::string origin) : share_(&share), origin_(std::move(origin)) {}

  Share* share_;
  std::string origin_;
};

void Share::serve(net::ResponseWriter& w, const net::Request& r, std::string_view key) {
  const auto slot = OriginSlot::claim(*this, std::string(r.headers.first("Origin").value_or("")));
  if (!slot) {
    wsconn::rejectWS(w, key, kCloseTooManyPanels, kTooManyPanels, wsconn::firstSubprotocol(r));
    return;
  }
  auto ws = wsconn::acceptWS(w, key);
  if (!ws) return;
  auto client = std::make_shared<ShareClient>(std::move(*ws), outboxBytes_);
  std::jthread writer;
  try {
    writer = std::jthread([&c = *client] { c.writeQueued(); });
  } catch (const std::system_error&) {
    // No thread to write with: the panel is turned away before it counts.
    (void)client->ws->Close();
    return;
  }
  if (panels_.add(client)) folder_.panelsChanged();
  // The message being read holds its share of the budget from before its
  // payload is read until its request is done with: a session without room
  // stops reading. The share is twice the message, which is decoded into a
  // request of its own before it is let go; a message in pieces may grow to
  // the largest, and takes room for that at its first piece.
  std::optional<WriteBudget::Ticket> reading;
  const wsconn::WsConn::Admit admit = [&](std::uint64_t length, bool fin) {
    if (reading) return true;
    if (fin && length <= kUncountedMessage) {
      // A hello or a small write waits for nobody's large one: what these
      // hold is bounded by the sessions.
      reading.emplace(WriteBudget::Ticket::none());
      return true;
    }
    auto got = budget_.reserve(2 * (fin ? length : wsconn::kMaxMessage));
    if (!got) return false;
    reading.emplace(std::move(*got));
    // Room held is room others wait for: the rest must come soon.
    client->ws->stream().setReadDeadline(net::Clock::now() + largeMessageTime_);
    return true;
  };
  try {
    for (;;) {
      auto msg = client->ws->read(admit);
      if (!msg || !reading) break;
      client->ws->stream().setReadDeadline(net::kNoDeadline);
      WriteBudget::Ticket ticket = std::move(*reading);
      reading.reset();
      ticket.shrinkTo(2 * msg->size());
      auto request = decodeShareMsg(*msg);
      msg->clear();
      msg->shrink_to_fit();  // a write's content waits in the request alone
      if (!request) continue;
      ticket.shrinkTo(request->Data.size());
      dispatch(client, std::move(*request), std::move(ticket));
    }
  } catch (const std::bad_alloc&) {
    // Out of memory for this panel's message: the panel goes, the rest stay.
  }
  reading.reset();
  if (panels_.remove(client)) folder_.panelsChanged();
  // What still waits is dropped; a frame under way ends first, so the close
  // frame follows it whole.
  client->outbox.close();
  writer.join();
  (void)client->ws->Close();
}

void Share::dispatch(const ClientPtr& c, ShareMsg request, WriteBudget::Ticket ticket) {
  if (request.Op == "hello" || request.Op == "sync") {
    panels_.markSync(*c, request.Sync || request.Op == "sync");
    hello(c);
  } else if (request.Op == "write") {
    c->lastJob = folder_.queueWrite(c, std::move(request), std::move(ticket));
  } else if (request.Op == "choose") {
    if (FolderChooser* chooser = chooser_.load(); chooser != nullptr) {
      chooser->choose();
    } else {
      panels_.toAll(message(folder_.folderMessage()));
    }
  }
}

void Share::hello(const ClientPtr& c) {
  const std::uint64_t id = panels_.hello(c);
  if (id == 0) return;  // answered by a greeting already queued
  const std::uint64_t place = folder_.queueGreeting(*c, id);
  c->lastJob = place;
  panels_.greetingQueued(id, place);
}

}  // namespace kelvane::share
