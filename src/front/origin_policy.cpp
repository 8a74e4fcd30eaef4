#include "front/origin_policy.h"

#include <algorithm>

#include "patterns/patterns.h"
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

}  // namespace kelvane::front
