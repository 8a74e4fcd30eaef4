// Who may use the local services: which page origins, and which OBS
// targets and addresses a page may have the relay connect to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/ip.h"

namespace kelvane::relay {

inline constexpr std::string_view kDefaultObsPort = "4455";

class OriginPolicy {
 public:
  // The deployment's values; nullopt when they cannot form the pattern
  // (the program then refuses to start).
  static std::optional<OriginPolicy> make(std::string panelHost, std::string previewLabel,
                                          std::string previewDomain, std::string_view extraOrigins);
  // The values this program was built with.
  static std::optional<OriginPolicy> built();

  bool allowed(std::string_view origin) const;

 private:
  OriginPolicy() = default;
  std::string panelHost_;
  std::string previewLabel_;
  std::string previewDomain_;
  std::vector<std::string> extra_;
};

// A plausible OBS target: the port a decimal 1..65535 (optional sign), the
// host 1-253 characters of [A-Za-z0-9._%:[]-]. The port must not be empty
// (callers put in the default first).
bool targetValid(std::string_view host, std::string_view port);

// Loopback, private, link-local or shared address space.
bool isLocal(const net::IpAddr& addr);

}  // namespace kelvane::relay
