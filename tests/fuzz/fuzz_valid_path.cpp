// Profile paths: the hand-written matchers against the regular expressions
// they implement.
#include <cstdint>
#include <regex>
#include <string>

#include "share/profiles.h"

namespace {

bool reference(const std::string& path) {
  static const std::regex segment("^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$");
  static const std::regex reserved("^(con|prn|aux|nul|com[0-9]|lpt[0-9])$", std::regex::icase);
  if (path.size() < 5 || !path.ends_with(".json")) return false;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) return false;
  std::string& last = parts.back();
  if (last.size() >= 5 && last.ends_with(".json")) last.resize(last.size() - 5);
  for (const auto& p : parts) {
    if (!std::regex_match(p, segment) || std::regex_match(p, reserved)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 300) return 0;
  const std::string path(reinterpret_cast<const char*>(data), size);
  if (kelvane::share::validPath(path) != reference(path)) __builtin_trap();
  (void)kelvane::share::profilesRoot(path);
  return 0;
}
