// Opens the GTK plugin: for the tray mode's desktop, and for a message box
// at start-up before there is one.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/linux/gui_plugin.h"

namespace kelvane::platform::linux_gui {

// The GUI, or one line telling why there is none (no display, the plugin or
// GTK missing, a plugin from another build, a thread other than GTK's).
// First called on the main thread before the program starts other threads.
std::expected<std::unique_ptr<Gui>, std::string> openGui();

}  // namespace kelvane::platform::linux_gui
