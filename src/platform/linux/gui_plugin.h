// The narrow interface between the program and its GTK plugin, a shared
// library opened with dlopen only in tray mode so that the headless mode
// never loads GTK and runs where GTK is not installed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/desktop.h"
#include "util/app_info.h"

namespace kelvane::platform::linux_gui {

// The GUI half of the desktop. Created, used for run() and destroyed on the
// thread that called the factory (the main thread); tray(), alert(),
// confirm(), pickFolder() and notify() may be called from any thread, as Desktop describes.
class Gui {
 public:
  virtual ~Gui() = default;

  virtual Tray& tray() = 0;
  virtual void alert(std::string_view title, std::string_view text) = 0;
  virtual bool confirm(std::string_view title, std::string_view text) = 0;
  virtual std::pair<std::string, bool> pickFolder(const std::string& current) = 0;
  virtual void notify(std::string_view title, std::string_view text) = 0;
};

// The plugin's file, next to the executable (the build writes it there).
inline constexpr char kPluginFile[] = "kelvane-overlay-connector-gtk.so";
inline constexpr char kFactorySymbol[] = "kelvane_gui_open";

// Gui and the types it passes are C++ objects shared across the library
// boundary: both sides must come from the same build. The revision changes
// with the interface.
inline std::string abiTag() {
  return std::string(kAppVersion) + " gui/3 g++ " + __VERSION__;
}

// Gui* kelvane_gui_open(const char* abiTag, char* error, size_t errorSize):
// the GUI, or nullptr with a one-line reason written to `error`. The first
// call comes from the main thread before the program starts other threads;
// GTK then belongs to that thread, and calls from others are refused.
using Factory = Gui* (*)(const char* abi, char* error, std::size_t errorSize);

}  // namespace kelvane::platform::linux_gui
