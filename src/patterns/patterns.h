// The fixed text patterns of the program, each a small linear matcher with
// the regular expression it implements written above it. Hand-written so
// that no input can make matching backtrack, on every toolchain.
#pragma once

#include <string_view>

namespace kelvane::patterns {

struct OriginHosts {
  std::string_view panelHost;
  std::string_view previewLabel;
  std::string_view previewDomain;
};

// The whole (already lower-cased) origin against
//   ^(https://PANEL
//    |https://([a-z0-9-]+-)?LABEL\.[a-z0-9-]+\.DOMAIN
//    |http://(localhost|127\.0\.0\.1)(:[0-9]+)?)$
// with PANEL, LABEL and DOMAIN matched literally. LABEL holds no "."
// (checked where the hosts are set up), which makes the match one pass.
bool matchOrigin(std::string_view origin, const OriginHosts& hosts);

// ^[A-Za-z0-9._%:\[\]-]{1,253}$
bool matchHost(std::string_view host);

// ^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$
bool matchSegment(std::string_view segment);

// (?i)^(con|prn|aux|nul|com[0-9]|lpt[0-9])$
bool matchReservedName(std::string_view name);

}  // namespace kelvane::patterns
