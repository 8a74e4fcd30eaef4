// The three facts the tray mode keeps between runs, in one small JSON file
// in the user's configuration folder.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::app {

struct Settings {
  bool SetupDone = false;  // the first-run steps (start at login) were done
  std::string PanelURL{};  // the control panel page last seen
  std::string SharedFolder{};

  bool operator==(const Settings&) const = default;
};

// "<configuration folder>/Kelvane Overlay Connector/settings.json", or "" when
// there is no configuration folder.
std::string settingsPath();

// The file's exact text: one member a line, two spaces in, empty strings left
// out, no newline at the end.
std::string encodeSettings(const Settings& s);
// What the bytes say, member by member; anything that is not one valid JSON
// value gives the defaults.
Settings decodeSettings(std::string_view bytes);

// The stored record, or the defaults when `path` is "" or cannot be read.
Settings loadSettings(const std::string& path);
// Replaces the file as a whole: the old content stays until the new one is
// complete on disk. Failures are ignored (the caller keeps its own copy).
void saveSettings(const std::string& path, const Settings& s);

}  // namespace kelvane::app
