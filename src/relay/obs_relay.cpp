/*
 * Carries a page's WebSocket session to OBS: serve checks the target, dials it, repeats the page's
 * handshake there, and only after a 101 takes over the page's connection and pipes frames both
 * ways. Until that takeover a failed step is told to the page through rejectWS with a close code;
 * afterwards the connections are just closed. goAway reaches running sessions through leaving_ and
 * wake_, and waitGone watches the session count, which covers only sessions that got as far as
 * piping.
 */
#include "relay/obs_relay.h"

#include "relay/obs_session.h"
#include "relay/policy.h"
#include "wsconn/ws_conn.h"

namespace kelvane::relay {

namespace {

constexpr std::string_view kBadTarget = "Check the OBS computer and port in Connections";

}  // namespace

ObsRelay::ObsRelay(ObsRelayOptions options)
    : options_(std::move(options)),
      lookups_(options_.lookups),
      sessionThreads_(options_.sessionThreads) {
  // Without it the sessions still see the end, each at its next frame.
  if (auto wake = platform::WakeHandle::create()) wake_.emplace(std::move(*wake));
}

void ObsRelay::goAway() {
  // The flag is set before the signal, so that a session woken by it finds the flag set and
  // doesn't go back to waiting on a wake that is still readable.
  leaving_ = true;
  if (wake_) wake_->signal();
}

bool ObsRelay::waitGone(net::Deadline by) {
  std::unique_lock lock(mu_);
  return gone_.wait_until(lock, by, [this] { return active_ == 0; });
}

std::chrono::nanoseconds ObsRelay::timeout() const {
  return options_.dialTimeout > std::chrono::nanoseconds::zero() ? options_.dialTimeout
                                                                 : std::chrono::seconds(5);
}

net::Result<net::ConnPtr> ObsRelay::dial(net::SocketHandle pageSocket,
                                         const net::HostPort& target) const {
  net::DialOptions options;
  // One limit for the whole dial. serve starts a second one for the handshake, so by default a
  // page may wait about 5 + 5 = 10 s for its answer.
  options.deadline =
      net::Clock::now() + std::chrono::duration_cast<net::Clock::duration>(timeout());
  options.cancelWatch = pageSocket;
  options.allow = options_.allowAddr ? options_.allowAddr : net::AddrTest(isLocal);
  options.lookups = &lookups_;
  options.resolve = options_.resolve;
  return net::dial(target, options);
}

void ObsRelay::track(int delta, const std::string& obsAddress, const std::string& origin) {
  int n = 0;
  {
    std::lock_guard lock(mu_);
    active_ += delta;
    n = active_;
    if (n == 0) gone_.notify_all();
  }
  // The count is copied under the lock and told after it, so a callback may call active() without
  // deadlock.
  if (options_.onChange) options_.onChange(SessionChange{n, obsAddress, origin});
}

void ObsRelay::serve(net::ResponseWriter& w, const net::Request& r, std::string_view key) {
  const std::string origin(r.headers.first("Origin").value_or(""));
  const net::HostPort target = readTarget(r);
  const std::string offered = wsconn::firstSubprotocol(r);
  if (!targetValid(target)) {
    wsconn::rejectWS(w, key, kCloseBadTarget, kBadTarget, offered);
    return;
  }
  const std::string address = target.address();

  auto dialled = dial(w.clientSocket(), target);
  if (!dialled) {
    if (dialled.error().is(net::Error::Kind::notLocal)) {
      wsconn::rejectWS(w, key, kCloseBadTarget, target.host + " isn't on this network", offered);
    } else {
      wsconn::rejectWS(w, key, kCloseUnreachable, "Can't reach OBS at " + address, offered);
    }
    return;
  }
  net::Conn& obs = **dialled;
  const net::Deadline deadline =
      net::Clock::now() + std::chrono::duration_cast<net::Clock::duration>(timeout());
  obs.setDeadline(deadline);
  net::Reader obsReader(obs);
  // Starts as an error, so a failed write or a timeout ends in the same rejection as a wrong
  // answer.
  net::Result<net::ResponseHead> head = std::unexpected(net::Error{});
  // OBS cannot have answered yet: waiting first saves a read that would only
  // find nothing.
  if (obs.write(obsHandshake(r, address)) &&
      net::waitSocket(obs.handle(), net::Wait::read, deadline) == net::Ready::ready) {
    head = net::readResponseHead(obsReader);
  }
  if (!head || head->status != 101) {
    obs.close();
    wsconn::rejectWS(w, key, kCloseUnreachable,
                     "Something answered at " + address + ", but it isn't OBS", offered);
    return;
  }
  // The handshake's deadline would otherwise cut the session off seconds after it began.
  obs.clearDeadlines();

  auto taken = w.hijack();
  if (!taken) {
    obs.close();
    return;
  }
  net::Conn& page = *taken->conn;
  page.clearDeadlines();
  // What OBS sent right behind its answer (its first message) goes out
  // with the answer rather than waiting for the copying to start.
  const std::string_view early = obsReader.buffered();
  // These bytes stay in obsReader's buffer; pipe gets their number so that the copying counts and
  // consumes them instead of sending them twice.
  if (!page.writev(pageAnswer(*head), early)) {
    page.close();
    obs.close();
    return;
  }
  track(+1, address, origin);
  const Leaving leaving{.asked = &leaving_,
                        .wake = wake_ ? wake_->waitable() : net::kInvalidSocket};
  pipe(sessionThreads_, page, *taken->reader, obs, obsReader, early.size(), leaving);
  track(-1, address, origin);
}

int ObsRelay::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

}  // namespace kelvane::relay
