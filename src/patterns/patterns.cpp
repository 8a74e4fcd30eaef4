#include "patterns/patterns.h"

#include <string>

#include "util/text.h"

namespace kelvane::patterns {

namespace {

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

}  // namespace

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

bool matchSegment(std::string_view segment) {
  const auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (segment.empty() || segment.size() > 64 || !alnum(segment[0])) return false;
  for (char c : segment.substr(1)) {
    if (!alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool matchReservedName(std::string_view name) {
  if (name.size() != 3 && name.size() != 4) return false;
  const std::string folded = util::lowerAscii(name);
  if (folded.size() == 3)
    return folded == "con" || folded == "prn" || folded == "aux" || folded == "nul";
  const std::string_view stem = std::string_view(folded).substr(0, 3);
  return (stem == "com" || stem == "lpt") && folded[3] >= '0' && folded[3] <= '9';
}

}  // namespace kelvane::patterns
