#include "relay/policy.h"

#include <algorithm>

#include "patterns/patterns.h"
#include "util/text.h"

namespace kelvane::relay {

namespace {

std::string lowerTrimSlashes(std::string_view s) {
  std::string out = util::lowerAscii(s);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool plainHostText(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// Prefix test on the first `bits` bits of the address bytes.
bool inPrefix(const std::uint8_t* addr, std::initializer_list<std::uint8_t> prefix, int bits) {
  auto p = prefix.begin();
  for (int i = 0; bits > 0; ++i, ++p, bits -= 8) {
    const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xFF : 0xFF << (8 - bits));
    if ((addr[i] & mask) != (*p & mask)) return false;
  }
  return true;
}

}  // namespace

std::optional<OriginPolicy> OriginPolicy::make(std::string panelHost, std::string previewLabel,
                                               std::string previewDomain,
                                               std::string_view extraOrigins) {
  if (!plainHostText(panelHost) || !plainHostText(previewLabel) || !plainHostText(previewDomain) ||
      previewLabel.find('.') != std::string::npos) {
    return std::nullopt;
  }
  OriginPolicy policy;
  policy.panelHost_ = std::move(panelHost);
  policy.previewLabel_ = std::move(previewLabel);
  policy.previewDomain_ = std::move(previewDomain);
  while (!extraOrigins.empty()) {
    const auto comma = extraOrigins.find(',');
    const auto entry = lowerTrimSlashes(util::trimSpace(extraOrigins.substr(0, comma)));
    if (!entry.empty()) policy.extra_.push_back(entry);
    extraOrigins =
        comma == std::string_view::npos ? std::string_view() : extraOrigins.substr(comma + 1);
  }
  return policy;
}

std::optional<OriginPolicy> OriginPolicy::built() {
  return make(KELVANE_PANEL_HOST, KELVANE_PREVIEW_LABEL, KELVANE_PREVIEW_DOMAIN,
              KELVANE_EXTRA_ORIGINS);
}

bool OriginPolicy::allowed(std::string_view origin) const {
  const std::string s = lowerTrimSlashes(origin);
  if (s.empty()) return false;
  if (patterns::matchOrigin(s, {panelHost_, previewLabel_, previewDomain_})) return true;
  return std::find(extra_.begin(), extra_.end(), s) != extra_.end();
}

bool targetValid(std::string_view host, std::string_view port) {
  const auto number = net::parsePort(port);
  return number && *number >= 1 && patterns::matchHost(host);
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
