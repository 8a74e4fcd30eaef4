// The desktop services that need no display: opening things with the
// desktop's opener, start at login as an XDG autostart entry, and the
// removal of the predecessor's leftovers. The GUI half (tray, dialogs)
// lives in the GTK plugin.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "platform/linux/launcher.h"

namespace kelvane::platform::linux_desktop {

// Opens addresses and folders with `xdg-open`, started without a shell and
// never waited for; failures to start it are ignored. Owns the thread that
// reaps what it started, so it lives as long as the desktop; destroying it
// does not wait for the programs it started. Any thread.
class Opener {
 public:
  // The opener program, found on PATH; tests name a stand-in.
  explicit Opener(std::string program = "xdg-open") : program_(std::move(program)) {}

  void openURL(const std::string& url) { (void)launcher_.launch({program_, url}); }
  void openFolder(const std::string& path) { (void)launcher_.launch({program_, path}); }

 private:
  std::string program_;
  Launcher launcher_;
};

// Start at login in the user's configuration folder, for this executable.
bool autostartEnabled();
// On: writes (or rewrites) the entry; off: removes it. The error is the
// system's message, for the user.
std::expected<void, std::string> setAutostart(bool on);
void removeLegacy();

}  // namespace kelvane::platform::linux_desktop
