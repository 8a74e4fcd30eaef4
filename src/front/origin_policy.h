// Which page origins may use the local services: the hosted panel, its
// preview deployments, and any further origins the build names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::front {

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

}  // namespace kelvane::front
