// Name lookups for dial, each on a thread of its own because the system
// resolver cannot be interrupted. A caller that stops waiting (deadline, or
// the page that asked hung up) returns at once; its lookup finishes alone,
// holding no descriptor of the caller's, and counts against the bound until
// it returns, so a resolver that never answers ties up a bounded number of
// threads.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/error.h"
#include "net/ip.h"
#include "net/socket.h"

namespace kelvane::net {

// A blocking lookup: the addresses of a name, or the resolver's message.
using BlockingLookup =
    std::function<std::expected<std::vector<IpAddr>, std::string>(const std::string& host)>;

// Lookups in flight at once. A panel looks up one OBS computer per
// connection attempt and retries every few seconds, so even a studio with
// several panels and OBS machines has a handful at once; 32 is far beyond
// that. It is what a resolver that never answers can cost while the system's
// own timeout runs: 32 threads and their resolver sockets, however many
// pages ask.
inline constexpr std::size_t kMaxLookups = 32;

struct NameLookupsOptions {
  std::size_t limit = kMaxLookups;
  BlockingLookup lookup{};  // unset: the system resolver
};

class NameLookups {
 public:
  explicit NameLookups(NameLookupsOptions options = {});

  // The addresses of `host`, a name. Gives up at `deadline` (timeout) or when
  // `cancelWatch` hangs up (cancelled); fails at once (tooBig) while `limit`
  // lookups are in flight.
  Result<std::vector<IpAddr>> resolve(const std::string& host, Deadline deadline,
                                      SocketHandle cancelWatch) const;
  // Lookups started and not yet returned, waited for or not.
  std::size_t inFlight() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;  // kept alive by lookups still running
};

}  // namespace kelvane::net
