// The OBS relay behind "/obs": its dial with the address veto, the bounded
// name lookups behind it, the number of sessions passing bytes, the event
// told of each change, and the threads that carry the sessions' second
// copying direction.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "front/endpoint.h"
#include "net/dial.h"
#include "platform/sockets.h"
#include "util/task_group.h"

namespace kelvane::relay {

inline constexpr std::uint16_t kCloseUnreachable = 4900;
inline constexpr std::uint16_t kCloseBadTarget = 4901;

// A change of the number of sessions passing bytes.
struct SessionChange {
  int active = 0;          // sessions after the change
  std::string obsAddress;  // host and port, IPv6 hosts in brackets
  std::string origin;      // the page's Origin as received
};
// Called outside any lock, possibly from several sessions at once.
using OnChange = std::function<void(const SessionChange&)>;

struct ObsRelayOptions {
  std::chrono::nanoseconds dialTimeout{0};  // not positive: 5 s
  net::AddrTest allowAddr{};                // unset: isLocal
  net::NameLookupsOptions lookups{};        // names of OBS computers
  net::Resolver resolve{};                  // set: replaces resolution as a whole
  OnChange onChange{};                      // unset: nobody is told
  util::TaskGroupOptions sessionThreads{};
};

class ObsRelay final : public front::Endpoint {
 public:
  explicit ObsRelay(ObsRelayOptions options = {});

  // One page's session: see obs_session.h.
  void serve(net::ResponseWriter& w, const net::Request& r, std::string_view key) override;
  int active() const;
  // The program ends: every session gives each side its close frame
  // between two frames, then ends once they answer. waitGone waits for
  // that until `by`.
  void goAway();
  bool waitGone(net::Deadline by);
  // Name lookups started and not yet returned, including abandoned ones.
  std::size_t lookupsInFlight() const { return lookups_.inFlight(); }

 private:
  std::chrono::nanoseconds timeout() const;
  // Connects to OBS; gives up when the page's socket hangs up.
  net::Result<net::ConnPtr> dial(net::SocketHandle pageSocket, const net::HostPort& target) const;
  void track(int delta, const std::string& obsAddress, const std::string& origin);

  const ObsRelayOptions options_;
  net::NameLookups lookups_;
  mutable std::mutex mu_;
  std::condition_variable gone_;  // active_ fell to 0
  int active_ = 0;
  std::atomic<bool> leaving_{false};
  std::optional<platform::WakeHandle> wake_;  // signalled by goAway
  util::TaskGroup sessionThreads_;            // last: joined before the rest goes
};

}  // namespace kelvane::relay
