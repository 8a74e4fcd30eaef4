// Which OBS targets and addresses a page may have the relay connect to.
#pragma once

#include <string_view>

#include "net/ip.h"

namespace kelvane::relay {

inline constexpr std::string_view kDefaultObsPort = "4455";

// A plausible OBS target: the port a decimal 1..65535 (optional sign), the
// host 1-253 characters of [A-Za-z0-9._%:[]-]. The port must not be empty
// (callers put in the default first).
bool targetValid(const net::HostPort& target);

// Loopback, private, link-local or shared address space.
bool isLocal(const net::IpAddr& addr);

}  // namespace kelvane::relay
