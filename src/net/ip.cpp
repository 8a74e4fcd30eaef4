#include "net/ip.h"

#include <charconv>

namespace kelvane::net {

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  IpAddr addr;
  std::string host(text);
  if (host.find(':') == std::string::npos) {
    if (!platform::parseNumeric(host, true, addr.bytes)) return std::nullopt;
    addr.v4 = true;
    return addr;
  }
  if (const auto pct = host.find('%'); pct != std::string::npos) {
    addr.zone = host.substr(pct + 1);
    if (addr.zone.empty()) return std::nullopt;
    host.resize(pct);
  }
  if (!platform::parseNumeric(host, false, addr.bytes)) return std::nullopt;
  return addr;
}

IpAddr IpAddr::unmapped() const {
  if (v4) return *this;
  static constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                                 0, 0, 0, 0, 0xff, 0xff};
  for (std::size_t i = 0; i < kMappedPrefix.size(); ++i) {
    if (bytes[i] != kMappedPrefix[i]) return *this;
  }
  IpAddr out;
  out.v4 = true;
  for (std::size_t i = 0; i < 4; ++i) out.bytes[i] = bytes[12 + i];
  return out;
}

std::string IpAddr::toString() const {
  std::string out = platform::formatNumeric(bytes, v4);
  if (!zone.empty()) out += "%" + zone;
  return out;
}

platform::Endpoint IpAddr::endpoint(std::uint16_t port) const {
  return platform::Endpoint{bytes, v4, zone, port};
}

IpAddr IpAddr::fromEndpoint(const platform::Endpoint& e) {
  IpAddr ip;
  ip.bytes = e.bytes;
  ip.v4 = e.v4;
  ip.zone = e.zone;
  return ip;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value > 65535 || (negative && value != 0)) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

HostPort HostPort::of(std::string host, std::string portText) {
  const std::uint16_t port = parsePort(portText).value_or(0);
  return HostPort{.host = std::move(host), .portText = std::move(portText), .port = port};
}

std::expected<HostPort, std::string> HostPort::parse(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::unexpected("missing port in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // An IPv6 host must be bracketed.
    return std::unexpected("missing port in address");
  }
  const auto number = parsePort(port);
  if (!number) return std::unexpected("invalid port");
  return HostPort{.host = std::string(host), .portText = std::string(port), .port = *number};
}

std::string HostPort::address() const {
  std::string out;
  if (host.find(':') != std::string::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(portText);
  return out;
}

}  // namespace kelvane::net
