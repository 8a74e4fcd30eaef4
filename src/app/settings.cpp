#include "app/settings.h"

#include "json/scanner.h"
#include "json/writer.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "util/app_info.h"

namespace kelvane::app {

std::string settingsPath() {
  const auto config = platform::configDir();
  if (!config) return {};
  return platform::joinPath(platform::joinPath(*config, std::string(kAppName)), "settings.json");
}

std::string encodeSettings(const Settings& s) {
  std::string out = "{\n  \"setupDone\": ";
  out += s.SetupDone ? "true" : "false";
  const auto member = [&out](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    out.append(",\n  \"").append(key).append("\": ");
    json::jsonStr(out, value);
  };
  member("panelUrl", s.PanelURL);
  member("sharedFolder", s.SharedFolder);
  out += "\n}";
  return out;
}

Settings decodeSettings(std::string_view bytes) {
  Settings s;
  const auto members = json::members(bytes);
  if (!members) return s;
  // No two keys fold to the same text, so an exact match never competes with
  // a folded one; a later member simply overwrites an earlier one.
  for (const auto& m : *members) {
    const char first = m.value.front();
    if (json::nameFolds(m.name, "setupdone")) {
      if (first == 't' || first == 'f') s.SetupDone = first == 't';
    } else if (json::nameFolds(m.name, "panelurl")) {
      if (first == '"') s.PanelURL = json::stringText(m.value);
    } else if (json::nameFolds(m.name, "sharedfolder")) {
      if (first == '"') s.SharedFolder = json::stringText(m.value);
    }
  }
  return s;
}

Settings loadSettings(const std::string& path) {
  if (path.empty()) return {};
  const auto bytes = platform::readFile(path);
  if (!bytes) return {};
  return decodeSettings(*bytes);
}

void saveSettings(const std::string& path, const Settings& s) {
  if (path.empty()) return;
  // Never written in place: a save cut short by a crash or a power cut would
  // leave a short file, read next time as the defaults, and the shared
  // folder and the user's start-at-login choice would be lost. Another
  // program (a virus scanner, a sync client) may hold the file for a moment.
  (void)platform::replaceFile(
      path, encodeSettings(s),
      {.flush = true, .readable = platform::Readable::byAll, .retries = platform::RetryPolicy{}});
}

}  // namespace kelvane::app
