// TCP dial with one deadline over resolution and every attempt, a veto on
// each resolved address before it is connected to, and cancellation when a
// watched connection (the requesting page's) hangs up.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/conn.h"
#include "net/ip.h"
#include "net/name_lookups.h"

namespace kelvane::net {

using AddrTest = std::function<bool(const IpAddr&)>;
using Resolver =
    std::function<Result<std::vector<IpAddr>>(const std::string& host, Deadline, SocketHandle)>;

struct DialOptions {
  Deadline deadline = kNoDeadline;
  SocketHandle cancelWatch = kInvalidSocket;  // abandon the dial when this hangs up
  AddrTest allow;                             // unset: every address may be dialled
  const NameLookups* lookups = nullptr;       // resolves names; unset: names fail
  Resolver resolve;                           // set: replaces resolution, numeric hosts too
};

// A vetoed address fails with Error::Kind::notLocal and is never connected
// to.
Result<ConnPtr> dial(const HostPort& target, const DialOptions& options);
// The same for "host:port", IPv6 hosts in brackets.
Result<ConnPtr> dial(std::string_view address, const DialOptions& options);

}  // namespace kelvane::net
