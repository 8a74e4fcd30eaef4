/*
 * Answers two questions by pure tests, without lookups or shared state: whether a target is well
 * formed, and whether an address lies in a local range. Relay::dial falls back on isLocal when no
 * other address test is set.
 */
#include "relay/policy.h"

#include <algorithm>
#include <initializer_list>

namespace kelvane::relay {

namespace {

// Prefix test on the first `bits` bits of the address bytes.
bool inPrefix(const std::uint8_t* addr, std::initializer_list<std::uint8_t> prefix, int bits) {
  auto p = prefix.begin();
  // Each pass uses up eight bits, so the prefix must list a byte for every eight bits begun.
  for (int i = 0; bits > 0; ++i, ++p, bits -= 8) {
    // A partial last byte compares only its top bits: {172, 16} with 12 bits gives the second byte
    // mask 0xF0, so 172.31 matches and 172.32 does not.
    const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xFF : 0xFF << (8 - bits));
    if ((addr[i] & mask) != (*p & mask)) return false;
  }
  return true;
}

// ^[A-Za-z0-9._%:\[\]-]{1,253}$
bool matchHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '%' || c == ':' || c == '[' || c == ']' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool targetValid(const net::HostPort& target) {
  return target.port >= 1 && matchHost(target.host);
}

bool isLocal(const net::IpAddr& addr) {
  const net::IpAddr ip = addr.unmapped();
  const std::uint8_t* b = ip.bytes.data();
  if (ip.v4) {
    return inPrefix(b, {127}, 8) || inPrefix(b, {10}, 8) || inPrefix(b, {172, 16}, 12) ||
           inPrefix(b, {192, 168}, 16) || inPrefix(b, {169, 254}, 16) || inPrefix(b, {100, 64}, 10);
  }
  static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(b, b + 16, kLoopback) || inPrefix(b, {0xfc}, 7) ||
         inPrefix(b, {0xfe, 0x80}, 10);
}

}  // namespace kelvane::relay
