#include "front/origin_policy.h"

#include <algorithm>

#include "util/text.h"

namespace kelvane::front {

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

struct OriginHosts {
  std::string_view panelHost;
  std::string_view previewLabel;
  std::string_view previewDomain;
};

bool isLowerAlnumDash(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool consume(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// [a-z0-9-]+ followed by "." DOMAIN and nothing else.
bool matchPreviewTail(std::string_view rest, std::string_view domain) {
  const std::string_view suffix = domain;
  if (rest.size() < suffix.size() + 2) return false;
  if (!rest.ends_with(suffix) || rest[rest.size() - suffix.size() - 1] != '.') return false;
  const std::string_view middle = rest.substr(0, rest.size() - suffix.size() - 1);
  for (char c : middle) {
    if (!isLowerAlnumDash(c)) return false;
  }
  return !middle.empty();
}

// ([a-z0-9-]+-)?LABEL\.[a-z0-9-]+\.DOMAIN
// The optional prefix ends in "-" directly before LABEL. Since the prefix
// alphabet contains "-", the only choice is where LABEL starts: LABEL must be
// followed by "." and the prefix holds no ".", so the first "." fixes it.
bool matchPreviewHost(std::string_view host, const OriginHosts& hosts) {
  const auto dot = host.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view head = host.substr(0, dot);  // prefix + LABEL
  if (!head.ends_with(hosts.previewLabel)) return false;
  const std::string_view prefix = head.substr(0, head.size() - hosts.previewLabel.size());
  if (!prefix.empty()) {
    if (prefix.size() < 2 || prefix.back() != '-') return false;
    for (char c : prefix) {
      if (!isLowerAlnumDash(c)) return false;
    }
  }
  return matchPreviewTail(host.substr(dot + 1), hosts.previewDomain);
}

// The whole (already lower-cased) origin against
//   ^(https://PANEL
//    |https://([a-z0-9-]+-)?LABEL\.[a-z0-9-]+\.DOMAIN
//    |http://(localhost|127\.0\.0\.1)(:[0-9]+)?)$
// with PANEL, LABEL and DOMAIN matched literally. LABEL holds no "."
// (checked where the hosts are set up), which makes the match one pass.
bool matchOrigin(std::string_view origin, const OriginHosts& hosts) {
  std::string_view s = origin;
  if (consume(s, "https://")) {
    if (s == hosts.panelHost) return true;
    return matchPreviewHost(s, hosts);
  }
  if (!consume(s, "http://")) return false;
  if (!consume(s, "localhost") && !consume(s, "127.0.0.1")) return false;
  if (s.empty()) return true;
  if (!consume(s, ":") || s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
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
  if (matchOrigin(s, {panelHost_, previewLabel_, previewDomain_})) return true;
  return std::find(extra_.begin(), extra_.end(), s) != extra_.end();
}

}  // namespace kelvane::front
