// The user's desktop session as the tray mode sees it: the icon in the
// notification area with its menu, message boxes, the folder dialog, and
// the small services around them (opening things, start at login).
// Portable code reaches the desktop only through these two interfaces; the
// tray logic is tested against a recording fake of them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kelvane::platform {

// An entry of the tray menu, named by the tray when it is added.
struct MenuItem {
  int id = -1;
  friend bool operator==(MenuItem, MenuItem) = default;
};

// Why the tray's loop ended.
enum class TrayEnd {
  quit,               // quit() was called
  closedBySetup,      // the installer ended the program to replace it
  closedByUninstall,  // the uninstaller ended it
  closedByOther,      // another program asked it to close
  sessionEnd,         // the user logs off or the system shuts down
};

struct TrayCallbacks {
  // Once the icon is in place. On the run loop's thread: must not block.
  std::function<void()> ready;
  // A click on an enabled item. On the run loop's thread: must not block.
  std::function<void(MenuItem)> clicked;
  // Once, when the desktop has had time to show the icon and shows none:
  // it has no notification area (GNOME without its AppIndicator
  // extension), or none has started. The icon appears by itself should one
  // start later. On the run loop's thread: must not block. Never called
  // where a notification area always exists (Windows).
  std::function<void()> unseen;
  // Once, on the run loop's thread, with why the loop ends: before run()
  // returns, or at the end of the session, when the system may end the
  // process as soon as this returns (it may block for the little that must
  // be done before). Unset, or never called by a desktop that only ends on
  // quit(): Quit.
  std::function<void(TrayEnd)> ending;
};

// The icon and its menu. Every operation may be called from any thread;
// operations take effect in the order they were made, so an item can be
// changed right after it was added.
class Tray {
 public:
  virtual ~Tray() = default;

  // The icon as the bytes of an ICO file.
  virtual void setIcon(std::span<const std::uint8_t> ico) = 0;
  virtual void setTooltip(std::string_view text) = 0;
  // Items are appended to the menu, enabled.
  virtual MenuItem addItem(std::string_view title, std::string_view tooltip) = 0;
  // A click on a checkbox does not change its tick: the program does, with
  // setChecked, once it knows whether what the click asked for worked.
  virtual MenuItem addCheckbox(std::string_view title, std::string_view tooltip, bool checked) = 0;
  virtual void addSeparator() = 0;
  virtual void setTitle(MenuItem item, std::string_view title) = 0;
  virtual void setEnabled(MenuItem item, bool enabled) = 0;
  virtual void setChecked(MenuItem item, bool checked) = 0;

  // Runs the desktop's event loop on the calling thread (the main thread)
  // until quit().
  virtual void run(TrayCallbacks callbacks) = 0;
  // Ends run(); from any thread, also before run() has begun.
  virtual void quit() = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  virtual Tray& tray() = 0;
  // Shows a message and waits until the user dismisses it. Any thread.
  virtual void alert(std::string_view title, std::string_view text) = 0;
  // A message with OK and Cancel, waiting like alert(): true for OK; false
  // for Cancel, a box closed otherwise, or one that could not be shown.
  virtual bool confirm(std::string_view title, std::string_view text) = 0;
  // The folder dialog, opened at `current` when it exists; blocks the
  // calling thread until it closes. (folder, true), or ("", false) when
  // the user cancelled or the dialog could not be shown (also when the
  // event loop ends while it is open).
  virtual std::pair<std::string, bool> pickFolder(const std::string& current) = 0;

  // A desktop notification, from any thread; not waited for, and nothing
  // is shown when the desktop cannot show one.
  virtual void notify(std::string_view title, std::string_view text) = 0;

  // Open an address in the default browser, a folder in the file manager;
  // neither waits for what it starts, failures are ignored.
  virtual void openURL(const std::string& url) = 0;
  virtual void openFolder(const std::string& path) = 0;
  // Start at login: whether it is on; switching it, with the system's
  // message for a failure.
  virtual bool autostartEnabled() = 0;
  virtual std::expected<void, std::string> setAutostart(bool on) = 0;
  // Removes the predecessor's start-at-login entry and configuration
  // folder; failures are ignored.
  virtual void removeLegacy() = 0;
};

// The desktop session, or one line telling why there is none (no display,
// the desktop libraries missing).
std::expected<std::unique_ptr<Desktop>, std::string> openDesktop();

}  // namespace kelvane::platform
