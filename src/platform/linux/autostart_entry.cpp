#include "platform/linux/autostart_entry.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/files.h"

namespace kelvane::platform::linux_desktop {

namespace {

// The characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#`()";
// Inside quotes these keep a backslash before them.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

std::string quoteArgument(std::string_view arg) {
  std::string out;
  const bool quoted = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (quoted) out.push_back('"');
  for (const char c : arg) {
    if (quoted && kEscapedInQuotes.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
    // A lone % would start a field code.
    if (c == '%') out.push_back('%');
  }
  if (quoted) out.push_back('"');
  return out;
}

std::string escapeString(std::string_view value) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Boolean values as desktops read them; anything else counts as absent.
std::optional<bool> parseBool(std::optional<std::string_view> value) {
  if (value == "true" || value == "1") return true;
  if (value == "false" || value == "0") return false;
  return std::nullopt;
}

bool isFolder(const std::string& path) {
  const auto info = statPath(path, true);
  return info && info->isDir;
}

}  // namespace

std::string execValue(std::string_view program) {
  return escapeString(quoteArgument(program));
}

std::string autostartEntryText(std::string_view program) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Kelvane Overlay Connector\n"
      "Comment=Connects the overlay panel with the streaming software\n"
      "Exec=";
  text += execValue(program);
  text +=
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return text;
}

bool autostartEntryEnabled(std::string_view text) {
  // A file that the desktop's key file reader refuses starts nothing: a
  // line that is no group, key or comment (a byte order mark makes the
  // first line such a one), or a key before the first group. Within the
  // group the last value of a key counts, also when the group is repeated.
  bool inGroup = false;
  bool inEntry = false;
  bool hasEntryGroup = false;
  std::optional<std::string_view> hidden;
  std::optional<std::string_view> gnomeEnabled;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return false;
      inGroup = true;
      inEntry = line == "[Desktop Entry]";
      hasEntryGroup = hasEntryGroup || inEntry;
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || !inGroup) return false;
    if (!inEntry) continue;
    const std::string_view key = trim(line.substr(0, equals));
    const std::string_view value = trim(line.substr(equals + 1));
    if (key == "Hidden") hidden = value;
    if (key == "X-GNOME-Autostart-enabled") gnomeEnabled = value;
  }
  return hasEntryGroup && parseBool(hidden) != true && parseBool(gnomeEnabled) != false;
}

std::string autostartFolder(const std::string& configDir) {
  return joinPath(configDir, "autostart");
}

bool autostartEnabledIn(const std::string& folder) {
  const auto text = readFile(joinPath(folder, std::string(kAutostartEntryName)));
  return text && autostartEntryEnabled(*text);
}

std::expected<void, std::string> enableAutostartIn(const std::string& folder,
                                                   std::string_view program) {
  auto written = replaceFile(joinPath(folder, std::string(kAutostartEntryName)),
                             autostartEntryText(program), {.readable = Readable::byAll});
  if (!written) return std::unexpected(written.error().text);
  return {};
}

std::expected<void, std::string> disableAutostartIn(const std::string& folder) {
  const auto removed = removeFile(joinPath(folder, std::string(kAutostartEntryName)));
  // No folder (or a file in its place) holds no entry either.
  if (removed || removed.error().is(platform::FileError::Kind::notExist) || !isFolder(folder))
    return {};
  return std::unexpected(removed.error().text);
}

void removeLegacyIn(const std::string& configDir) {
  (void)removeFile(joinPath(autostartFolder(configDir), std::string(kLegacyEntryName)));
  // remove_all deletes a link itself and never descends through one.
  std::error_code ignored;
  std::filesystem::remove_all(joinPath(configDir, std::string(kLegacyConfigFolderName)), ignored);
}

}  // namespace kelvane::platform::linux_desktop
