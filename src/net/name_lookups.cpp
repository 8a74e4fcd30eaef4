#include "net/name_lookups.h"

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace kelvane::net {

namespace {

using Answer = std::expected<std::vector<IpAddr>, std::string>;

Answer systemLookup(const std::string& host) {
  auto found = platform::resolveName(host);
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<IpAddr> addrs;
  addrs.reserve(found->size());
  for (const auto& e : *found) addrs.push_back(IpAddr::fromEndpoint(e));
  return addrs;
}

// One lookup's meeting point. The wake handle is the waiter's, so it goes
// with the waiter: the lookup signals it only while the waiter still waits.
struct Pending {
  std::mutex mu;
  platform::WakeHandle* wake = nullptr;  // null once the waiter has stopped waiting
  std::optional<Answer> answer;
};

// Stops the lookup from signalling; runs before the wake handle closes.
struct StopSignals {
  Pending& pending;
  explicit StopSignals(Pending& p) : pending(p) {}
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals() {
    std::lock_guard lock(pending.mu);
    pending.wake = nullptr;
  }
};

}  // namespace

struct NameLookups::Shared {
  Shared(std::size_t l, BlockingLookup f) : limit(l), lookup(std::move(f)) {}
  const std::size_t limit;
  const BlockingLookup lookup;
  std::mutex mu;
  std::size_t inFlight = 0;

  bool claim() {
    std::lock_guard lock(mu);
    if (inFlight >= limit) return false;
    ++inFlight;
    return true;
  }
  void release() {
    std::lock_guard lock(mu);
    --inFlight;
  }
};

NameLookups::NameLookups(NameLookupsOptions options)
    : shared_(std::make_shared<Shared>(options.limit, std::move(options.lookup))) {}

std::size_t NameLookups::inFlight() const {
  std::lock_guard lock(shared_->mu);
  return shared_->inFlight;
}

Result<std::vector<IpAddr>> NameLookups::resolve(const std::string& host, Deadline deadline,
                                                 SocketHandle cancelWatch) const {
  const std::string context = "lookup " + host + ": ";
  if (!shared_->claim()) return fail(Error::Kind::tooBig, context + "too many lookups at once");
  auto wake = platform::WakeHandle::create();
  if (!wake) {
    shared_->release();
    return std::unexpected(systemError("pipe", wake.error()));
  }
  auto pending = std::make_shared<Pending>();
  pending->wake = &*wake;
  const StopSignals stop(*pending);
  // Detached: the system resolver cannot be interrupted, and nobody should
  // wait for it (not the page's session, not the program's exit). The
  // thread touches only what it keeps alive itself, and the bound counts it
  // until it returns.
  try {
    std::thread([shared = shared_, pending, host] {
      Answer answer = shared->lookup ? shared->lookup(host) : systemLookup(host);
      {
        std::lock_guard lock(pending->mu);
        pending->answer = std::move(answer);
        if (pending->wake != nullptr) pending->wake->signal();
      }
      shared->release();
    }).detach();
  } catch (const std::system_error& e) {
    shared_->release();
    return fail(Error::Kind::system, context + e.what());
  }
  switch (waitSocket(wake->waitable(), Wait::read, deadline, cancelWatch)) {
    case Ready::timeout:
      return fail(Error::Kind::timeout, context + "i/o timeout");
    case Ready::watchHungUp:
      return fail(Error::Kind::cancelled, context + "operation was canceled");
    case Ready::error:
      return std::unexpected(systemError("poll", platform::lastError()));
    case Ready::ready:
      break;
  }
  std::lock_guard lock(pending->mu);
  // The wake comes only after the answer is stored.
  // NOLINTBEGIN(bugprone-unchecked-optional-access)
  if (!pending->answer->has_value()) {
    return fail(Error::Kind::resolve, context + pending->answer->error());
  }
  if ((*pending->answer)->empty()) return fail(Error::Kind::resolve, context + "no such host");
  return std::move(**pending->answer);
  // NOLINTEND(bugprone-unchecked-optional-access)
}

}  // namespace kelvane::net
