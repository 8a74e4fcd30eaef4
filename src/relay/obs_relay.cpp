#include "relay/obs_relay.h"

#include "relay/policy.h"

namespace kelvane::relay {

ObsRelay::ObsRelay(ObsRelayOptions options)
    : options_(std::move(options)),
      lookups_(options_.lookups),
      sessionThreads_(options_.sessionThreads) {}

std::chrono::nanoseconds ObsRelay::timeout() const {
  return options_.dialTimeout > std::chrono::nanoseconds::zero() ? options_.dialTimeout
                                                                 : std::chrono::seconds(5);
}

net::Result<net::ConnPtr> ObsRelay::dial(net::SocketHandle pageSocket,
                                         std::string_view address) const {
  net::DialOptions options;
  options.deadline =
      net::Clock::now() + std::chrono::duration_cast<net::Clock::duration>(timeout());
  options.cancelWatch = pageSocket;
  options.allow = options_.allowAddr ? options_.allowAddr : net::AddrTest(isLocal);
  options.lookups = &lookups_;
  options.resolve = options_.resolve;
  return net::dial(address, options);
}

void ObsRelay::track(int delta, const std::string& obsAddress, const std::string& origin) {
  int n = 0;
  {
    std::lock_guard lock(mu_);
    active_ += delta;
    n = active_;
  }
  if (options_.onChange) options_.onChange(SessionChange{n, obsAddress, origin});
}

int ObsRelay::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

}  // namespace kelvane::relay
