// The tray mode's face: the menu with its status line, the control panel's
// address, the shared folder and start at login, kept up to date as panels
// come and go, and saved to the settings file. It owns the folder choice,
// whoever asks for it (the menu or a panel): it asks the desktop for a
// folder, tells the share and saves the one chosen.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "app/click_gate.h"
#include "app/settings.h"
#include "app/settings_saver.h"
#include "platform/desktop.h"
#include "share/folder_chooser.h"
#include "share/share.h"
#include "util/task_group.h"

namespace kelvane::app {

inline constexpr std::string_view kStatusReady = "Ready: waiting for the control panel";
inline constexpr std::string_view kTooltipIdle = "Kelvane Overlay Connector";
inline constexpr std::string_view kTooltipConnected = "Kelvane Overlay Connector: connected to OBS";
inline constexpr std::string_view kItemOpenPanel = "Open Kelvane Overlay Control";
inline constexpr std::string_view kItemChooseFolder = "Choose Shared Folder\u2026";
inline constexpr std::string_view kItemOpenFolder = "Open Shared Folder";
inline constexpr std::string_view kItemAutostart = "Start when I log in";
inline constexpr std::string_view kItemQuit = "Quit Kelvane Overlay Connector";
inline constexpr std::string_view kAutostartFailed = "Couldn't change the setting";
inline constexpr std::string_view kFolderMissingTitle = "Shared folder not found";
// What a desktop that shows no tray icon tells the user, and the log.
inline constexpr std::string_view kNoTrayTitle =
    "Kelvane Overlay Connector is running without its tray icon";
inline constexpr std::string_view kNoTrayText =
    "This desktop has no system tray to show the icon and its menu in. On GNOME, install the "
    "\"AppIndicator and KStatusNotifierItem Support\" extension (package "
    "gnome-shell-extension-appindicator) and turn it on: the icon then appears. Meanwhile the "
    "control panel can still use the program and choose its shared folder.";
inline constexpr std::string_view kNoTrayLine =
    "No system tray on this desktop: the icon and its menu are not shown (on GNOME: the "
    "AppIndicator and KStatusNotifierItem Support extension); the control panel can still use "
    "the program";

// The box shown when the shared folder to open is not there, and its log line.
std::string folderMissingText(std::string_view folder);
std::string folderMissingLine(std::string_view folder);

// The status line for `count` relay sessions, the last change's OBS address.
std::string statusLine(int count, std::string_view address);
// The shared-folder line of the menu.
std::string folderLine(std::string_view folder);
// The control panel page of a page origin: trailing "/" dropped, the page's
// name appended; "" for an empty origin.
std::string panelAddress(std::string_view origin);
// Whether a stored panel address may be handed to the browser opener: only
// http and https addresses, nothing the opener could take for an option or
// a file.
bool openableAddress(std::string_view url);

class TrayUI final : public share::FolderChooser {
 public:
  // `share` and `desktop` outlive this; registers with `share` as its
  // folder chooser, so it is made before the share serves panels. Nothing
  // is shown before ready().
  // `log` takes the lines worth keeping for a user asking for help.
  TrayUI(platform::Desktop& desktop, share::Share& share, std::string settingsPath, Settings loaded,
         std::span<const std::uint8_t> icon, std::function<void(std::string_view)> log = {});
  ~TrayUI() override;  // shutdown()
  TrayUI(const TrayUI&) = delete;
  TrayUI& operator=(const TrayUI&) = delete;

  // The tray's ready callback, on the tray's thread: runs ready() on a
  // thread of its own.
  void onTrayReady();
  // Builds the menu, runs setup and starts the click loop.
  void ready();
  // The predecessor's leftovers go; the first run turns start at login on.
  void setup(platform::MenuItem checkbox);
  // A relay session opened or closed: `count` sessions now.
  void update(int count, const std::string& address, const std::string& origin);
  // The shared folder was set to `folder`: shown and saved.
  void folderChosen(const std::string& folder);
  // Opens the folder dialog on a thread of its own, unless one is open (the
  // panels are then told so again). From the click loop, and from a panel's
  // session through the share.
  void choose() override;
  // The desktop shows no icon (the tray's unseen callback): the user is
  // told once by a notification, and the log says so. Does not block.
  void trayUnseen();
  // A menu click, from the tray's thread. False when it was dropped because
  // the previous click is still being handled.
  bool clicked(platform::MenuItem item);

  // Ends the click loop and waits for it and for the dialogs and boxes
  // opened (the desktop ends those once its loop has ended). No dialog
  // opens afterwards: a panel's request is answered as a cancel.
  void shutdown();

  Settings settings() const;
  // Returns once every settings change made so far has been tried on disk.
  void waitSaved();

 private:
  // Changes the settings under mu_ and has the result saved.
  void change(const std::function<void(Settings&)>& edit);
  void clickLoop();
  void handle(platform::MenuItem item);
  void toggleAutostart();
  void openSharedFolder();
  void folderMissing(const std::string& folder);
  void runChoice(const std::string& current);  // on the dialog's thread

  // What the menu's changing items show.
  struct Shown {
    std::string status;
    bool connected = false;
    bool panel = false;  // a panel address is known
    std::string folder;
  };
  Shown shownLocked() const;  // with mu_ held
  // Brings the menu up to date, outside the lock.
  void show();

  platform::Desktop& desktop_;
  platform::Tray& tray_;
  share::Share& share_;
  const std::string settingsPath_;
  const std::span<const std::uint8_t> icon_;
  const std::function<void(std::string_view)> log_;

  // The items that change with the sessions and the folder.
  struct LiveItems {
    platform::MenuItem status, open, folder, openDir;
  };

  SettingsSaver saver_;

  // Guards the members up to live_. Never held across a call to the tray or
  // the saver: the menu is brought up to date by one thread at a time
  // (showing_), from a copy.
  mutable std::mutex mu_;
  Settings settings_;
  std::uint64_t generation_ = 0;  // changes made to settings_, for the saver
  std::string status_{kStatusReady};
  bool connected_ = false;
  bool building_ = false;          // ready() has begun: changes are shown from now on
  bool showing_ = false;           // a thread is bringing the menu up to date
  bool stale_ = false;             // something changed since it last looked
  bool unseenTold_ = false;        // the user knows that no icon is shown
  std::optional<LiveItems> live_;  // none until the menu is built
  Shown shown_;                    // what the menu shows; the showing thread's

  // Set by ready() before the click loop starts; the loop's own afterwards.
  platform::MenuItem open_, choose_, openDir_, autostart_, quit_;
  bool ticked_ = false;

  ClickGate clicks_;
  util::TaskGroup tasks_;  // message boxes
  // The folder dialog's thread; the share lets one choice open at a time.
  // choiceMu_ guards shutDown_ and choosing_, so none starts once shutdown()
  // joins them; the thread itself starts outside it.
  std::mutex choiceMu_;
  std::condition_variable choiceStarted_;
  bool shutDown_ = false;
  int choosing_ = 0;  // choose() calls starting a dialog thread
  util::TaskGroup dialogs_{{.idleKeep = {}, .maxIdle = 0, .startThread = {}}};
  std::thread readying_;
  std::thread clickLoop_;
};

}  // namespace kelvane::app
