#include "platform/paths.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "util/reserved_names.h"
#include "util/text.h"

namespace kelvane::platform::paths {

namespace {

// ---- POSIX ----

std::string parentPosix(const std::string& path) {
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "" : "/";
  const auto slash = path.find_last_of('/', end);
  if (slash == std::string::npos) return "";
  const auto parentEnd = path.find_last_not_of('/', slash);
  if (parentEnd == std::string::npos) return "/";
  return path.substr(0, parentEnd + 1);
}

std::string cleanPosix(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto sep = path.find('/');
    const std::string_view part = path.substr(0, sep);
    path = sep == std::string_view::npos ? std::string_view() : path.substr(sep + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

// ---- Windows ----

constexpr char kWindowsSeparator = '\\';
// The longest name NTFS, exFAT and ReFS hold, in UTF-16 units.
constexpr std::size_t kMaxWideName = 255;

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

bool isDriveLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Length of the part of `path` that no parentDir goes above: "C:\", "C:",
// "\\server\share\", "\", or nothing for a relative path.
std::size_t rootLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') {
    return path.size() > 2 && isSeparator(path[2]) ? 3 : 2;
  }
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    // Server and share, with the separator after them.
    std::size_t pos = 2;
    for (int part = 0; part < 2 && pos < path.size(); ++part) {
      while (pos < path.size() && !isSeparator(path[pos])) ++pos;
      if (pos < path.size()) ++pos;
    }
    return pos;
  }
  return !path.empty() && isSeparator(path[0]) ? 1 : 0;
}

std::string parentWindows(const std::string& path) {
  const std::size_t root = rootLength(path);
  std::size_t end = path.size();
  while (end > root && isSeparator(path[end - 1])) --end;
  if (end <= root) return path.substr(0, root);
  std::size_t slash = end;
  while (slash > root && !isSeparator(path[slash - 1])) --slash;
  if (slash <= root) return path.substr(0, root);
  std::size_t parentEnd = slash - 1;
  while (parentEnd > root && isSeparator(path[parentEnd - 1])) --parentEnd;
  return path.substr(0, std::max(parentEnd, root));
}

// The root is kept, in backslashes: "\\server\share" is not a folder
// "server" below "\".
std::string cleanWindows(std::string_view path) {
  const std::size_t root = rootLength(path);
  std::string out(path.substr(0, root));
  std::replace(out.begin(), out.end(), '/', kWindowsSeparator);
  // Only "C:" is relative (to the drive's current folder): ".." may leave it.
  const bool driveRelative = root == 2 && path[1] == ':';
  std::vector<std::string_view> parts;
  std::string_view rest = path.substr(root);
  while (!rest.empty()) {
    std::size_t sep = 0;
    while (sep < rest.size() && !isSeparator(rest[sep])) ++sep;
    const std::string_view part = rest.substr(0, sep);
    rest.remove_prefix(std::min(sep + 1, rest.size()));
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (root > 0 && !driveRelative) continue;
    }
    parts.push_back(part);
  }
  // "\\server\share" ends without a separator but is followed by one.
  if (!parts.empty() && !out.empty() && !driveRelative && out.back() != kWindowsSeparator) {
    out.push_back(kWindowsSeparator);
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(kWindowsSeparator);
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

// `prefix`, lower case, starts `text`; '\\' in it stands for either separator.
bool hasPrefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (prefix[i] == '\\' ? !isSeparator(c) : lower != prefix[i]) return false;
  }
  return true;
}

std::size_t wideLength(std::string_view utf8) {
  std::size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// COM and LPT with a superscript digit one to three name ports too.
bool isSuperscriptPort(std::string_view stem) {
  if (stem.size() != 5 || stem[3] != '\xC2') return false;
  const std::string prefix = util::lowerAscii(stem.substr(0, 3));
  return (prefix == "com" || prefix == "lpt") &&
         (stem[4] == '\xB9' || stem[4] == '\xB2' || stem[4] == '\xB3');
}

// Windows maps a reserved name to its device whatever follows the first dot
// and whatever spaces precede it: "nul.json" and "Con .txt" are devices.
bool isReservedName(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (util::matchReservedName(stem) || isSuperscriptPort(stem)) return true;
  const std::string folded = util::lowerAscii(stem);
  return folded == "conin$" || folded == "conout$";
}

std::optional<std::string> nameProblem(std::string_view name) {
  // Built by appending: GCC 12 at -O3 misreads "\"" + std::string(...) as
  // an overlapping copy.
  std::string quoted(1, '"');
  quoted.append(name).push_back('"');
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' ||
        c == '*') {
      return "the name " + quoted + " holds a character Windows does not allow in names";
    }
  }
  if (name.back() == '.' || name.back() == ' ') {
    return "the name " + quoted + " ends in a dot or space, which Windows drops";
  }
  if (isReservedName(name)) return "the name " + quoted + " is reserved by Windows for a device";
  if (wideLength(name) > kMaxWideName) {
    return "the name " + quoted.substr(0, 41) + "...\" is too long (at most " +
           std::to_string(kMaxWideName) + " characters)";
  }
  return std::nullopt;
}

}  // namespace

std::string parentDir(Grammar grammar, const std::string& path) {
  return grammar == Grammar::posix ? parentPosix(path) : parentWindows(path);
}

std::string joinPath(Grammar grammar, const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (grammar == Grammar::posix) return dir.back() == '/' ? dir + name : dir + '/' + name;
  // "C:" joins without a separator: "C:x" is where Windows puts x for "C:".
  if (isSeparator(dir.back()) || (dir.size() == 2 && dir[1] == ':')) return dir + name;
  return dir + kWindowsSeparator + name;
}

std::string cleanPath(Grammar grammar, std::string_view path) {
  return grammar == Grammar::posix ? cleanPosix(path) : cleanWindows(path);
}

std::expected<std::string, std::string> plainWindowsPath(std::string_view path) {
  // A path already in the long form is taken as the plain path it stands for.
  std::string plain(path);
  if (hasPrefix(plain, "\\\\?\\unc\\")) {
    plain = "\\\\" + plain.substr(8);
  } else if (hasPrefix(plain, "\\\\?\\")) {
    plain = plain.substr(4);
  } else if (hasPrefix(plain, "\\\\.\\") || hasPrefix(plain, "\\??\\")) {
    return std::unexpected("device and namespace paths are not taken");
  }

  std::size_t pos = 0;
  if (plain.size() >= 2 && plain[1] == ':' && isDriveLetter(plain[0])) pos = 2;
  while (pos < plain.size()) {
    while (pos < plain.size() && isSeparator(plain[pos])) ++pos;
    std::size_t end = pos;
    while (end < plain.size() && !isSeparator(plain[end])) ++end;
    const std::string_view name = std::string_view(plain).substr(pos, end - pos);
    if (!name.empty() && name != "." && name != "..") {
      if (auto problem = nameProblem(name)) return std::unexpected(std::move(*problem));
    }
    pos = end;
  }
  return plain;
}

std::string baseName(Grammar grammar, std::string_view path) {
  const bool windows = grammar == Grammar::windows;
  const std::size_t root = windows ? rootLength(path) : 0;
  const auto separator = [windows](char c) { return c == '/' || (windows && c == '\\'); };
  std::size_t end = path.size();
  while (end > root && separator(path[end - 1])) --end;
  std::size_t start = end;
  while (start > root && !separator(path[start - 1])) --start;
  return std::string(path.substr(start, end - start));
}

}  // namespace kelvane::platform::paths
