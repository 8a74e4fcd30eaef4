// Start at login as an XDG autostart entry, and the predecessor's
// leftovers: the entry's text, how a session reads an existing one, and
// the file work in a folder given by the caller (tests use a temporary
// one; the desktop services pass the user's configuration folder).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kelvane::platform::linux_desktop {

inline constexpr std::string_view kAutostartEntryName = "kelvane-overlay-connector.desktop";
inline constexpr std::string_view kLegacyEntryName = "kelvane-obs-connector.desktop";
inline constexpr std::string_view kLegacyConfigFolderName = "Kelvane OBS Connector";

// `program` as the whole value of an Exec key: quoted as a command-line
// argument where it needs to be, `%` doubled, then escaped as a string
// value, so that a desktop reads back exactly `program`.
std::string execValue(std::string_view program);

// A complete entry that starts `program` without arguments.
std::string autostartEntryText(std::string_view program);

// Whether a session would start the entry with this text: it reads as a
// desktop entry file (groups, keys, comments and nothing else, no key
// before the first group) with a "Desktop Entry" group, in which neither
// Hidden is true nor X-GNOME-Autostart-enabled is false.
bool autostartEntryEnabled(std::string_view text);

// The autostart folder inside a configuration folder.
std::string autostartFolder(const std::string& configDir);

// The entry in `folder`, as above; false when it is missing or unreadable.
bool autostartEnabledIn(const std::string& folder);
// Writes the entry for `program` into `folder` (created when missing) in
// one step, replacing any entry there. The error is the system's message.
std::expected<void, std::string> enableAutostartIn(const std::string& folder,
                                                   std::string_view program);
// Removes the entry from `folder`; a missing entry is no failure.
std::expected<void, std::string> disableAutostartIn(const std::string& folder);

// Removes the predecessor's entry and its configuration folder with all it
// holds (links inside are removed, never followed); failures are ignored.
void removeLegacyIn(const std::string& configDir);

}  // namespace kelvane::platform::linux_desktop
