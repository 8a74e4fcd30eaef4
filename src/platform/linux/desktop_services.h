// The desktop services that need no display: opening things with the
// desktop's opener, start at login as an XDG autostart entry, and the
// removal of the predecessor's leftovers. The GUI half (tray, dialogs)
// lives in the GTK plugin.
#pragma once

#include <expected>
#include <string>

namespace kelvane::platform::linux_desktop {

// Both start `xdg-open` without a shell and without waiting for it.
void openURL(const std::string& url);
void openFolder(const std::string& path);

bool autostartEnabled();
std::expected<void, std::string> setAutostart(bool on);
void removeLegacy();

}  // namespace kelvane::platform::linux_desktop
