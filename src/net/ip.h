// IP addresses as values: parsing, formatting, and host:port handling.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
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

// A decimal port with an optional sign; nullopt unless in 0..65535.
std::optional<std::uint16_t> parsePort(std::string_view text);

// Where to connect, parsed once: a host (a name or a numeric address) and a
// port. The port's text is kept as written ("04455" stays so) for the
// address that messages show and the Host header carries.
struct HostPort {
  std::string host;  // without brackets
  std::string portText;
  std::uint16_t port = 0;  // 0 also when portText is no port number

  // A host and a port's text, as a page or a user gave them.
  static HostPort of(std::string host, std::string portText);
  // "host:port" or "[v6%zone]:port", or why it is not one.
  static std::expected<HostPort, std::string> parse(std::string_view address);
  // "host:port", an IPv6 host (any host containing ':') in brackets.
  std::string address() const;
};

}  // namespace kelvane::net
