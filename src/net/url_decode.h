// Request-target decoding as browsers send it: lenient about characters
// that a strict URI grammar forbids (a page may put "[" in a query), strict
// about percent escapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::net {

struct Target {
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
};

// nullopt when the path holds a malformed escape.
std::optional<Target> parseTarget(std::string_view target);
// Query pairs split at "&", "+" read as a blank; malformed pairs are dropped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query);

}  // namespace kelvane::net
