#include "platform/below_root.h"

namespace kelvane::platform {

std::vector<std::string> componentsOf(std::string_view rel) {
  std::vector<std::string> parts;
  while (true) {
    const auto slash = rel.find('/');
    const std::string_view part = rel.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return {};
    parts.emplace_back(part);
    if (slash == std::string_view::npos) return parts;
    rel.remove_prefix(slash + 1);
  }
}

std::string pathBelow(const std::string& root, const std::vector<std::string>& parts,
                      std::size_t count) {
  std::string path = root;
  for (std::size_t i = 0; i < count; ++i) path = joinPath(path, parts[i]);
  return path;
}

std::unexpected<FileError> changedFailure(const std::string& path) {
  return std::unexpected(FileError{.kind = FileError::Kind::changed,
                                   .text = "replace " + path + ": changed by another program"});
}

}  // namespace kelvane::platform
