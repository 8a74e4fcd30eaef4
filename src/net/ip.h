// IP addresses as values: parsing, formatting, and host:port handling.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sockets.h"

namespace kelvane::net {

struct IpAddr {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
  bool v4 = false;
  std::string zone;  // IPv6 scope, as written after "%"

  // Numeric forms only: a.b.c.d, or IPv6 with an optional %zone.
  static std::optional<IpAddr> parse(std::string_view text);
  // The IPv4 address inside ::ffff:a.b.c.d, else the address itself.
  IpAddr unmapped() const;
  std::string toString() const;

  // As the OS layer takes and gives addresses.
  platform::Endpoint endpoint(std::uint16_t port) const;
  static IpAddr fromEndpoint(const platform::Endpoint& e);
};

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// Splits "host:port" or "[v6%zone]:port".
std::optional<HostPort> splitHostPort(std::string_view address);
// The inverse: IPv6 (any host containing ':') is put in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);
// A decimal port with an optional sign; nullopt unless in 0..65535.
std::optional<std::uint16_t> parsePort(std::string_view text);

}  // namespace kelvane::net
