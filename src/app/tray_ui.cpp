#include "app/tray_ui.h"

#include <utility>

#include "app/log.h"
#include "platform/files.h"
#include "share/profiles.h"
#include "util/app_info.h"
#include "util/text.h"

namespace kelvane::app {

std::string statusLine(int count, std::string_view address) {
  if (count == 1) return "Connected to OBS at " + std::string(address);
  if (count >= 2) return "Connected to OBS (" + std::to_string(count) + " panels)";
  return std::string(kStatusReady);
}

std::string folderLine(std::string_view folder) {
  return "Shared Folder: " + std::string(folder.empty() ? "None" : folder);
}

std::string panelAddress(std::string_view origin) {
  if (origin.empty()) return {};
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return std::string(origin) + "/control-panel.html";
}

bool openableAddress(std::string_view url) {
  const auto scheme = [url](std::string_view prefix) {
    return url.size() > prefix.size() && util::equalFoldAscii(url.substr(0, prefix.size()), prefix);
  };
  if (!scheme("http://") && !scheme("https://")) return false;
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

std::string folderMissingText(std::string_view folder) {
  return "The shared folder " + std::string(folder) +
         " can't be found. It may have been moved, renamed or deleted, or be on a drive that "
         "isn't connected; the profiles in it are wherever it is now.\n\nClick OK to choose the "
         "shared folder again.";
}

std::string folderMissingLine(std::string_view folder) {
  return "Shared folder not found: " + quotedText(folder);
}

TrayUI::TrayUI(platform::Desktop& desktop, share::Share& share, std::string settingsPath,
               Settings loaded, std::span<const std::uint8_t> icon,
               std::function<void(std::string_view)> log)
    : desktop_(desktop),
      tray_(desktop.tray()),
      share_(share),
      settingsPath_(std::move(settingsPath)),
      icon_(icon),
      log_(std::move(log)),
      saver_(settingsPath_),
      settings_(std::move(loaded)) {
  share_.setChooser(this);
}

TrayUI::~TrayUI() {
  shutdown();
}

void TrayUI::onTrayReady() {
  readying_ = std::thread([this] { ready(); });
}

void TrayUI::trayUnseen() {
  {
    std::lock_guard lock(mu_);
    if (unseenTold_) return;
    unseenTold_ = true;
  }
  if (log_) log_(kNoTrayLine);
  desktop_.notify(kNoTrayTitle, kNoTrayText);
}

void TrayUI::ready() {
  tray_.setIcon(icon_);
  tray_.setTooltip(kTooltipIdle);
  // The menu is built outside the lock from a copy; what changed meanwhile
  // is shown right after.
  Shown built;
  {
    std::lock_guard lock(mu_);
    building_ = true;
    built = shownLocked();
  }
  LiveItems items;
  items.status = tray_.addItem(built.status, "");
  tray_.setEnabled(items.status, false);
  tray_.addSeparator();
  items.open = tray_.addItem(kItemOpenPanel, "");
  if (!built.panel) tray_.setEnabled(items.open, false);
  tray_.addSeparator();
  items.folder = tray_.addItem(folderLine(built.folder), "");
  tray_.setEnabled(items.folder, false);
  choose_ = tray_.addItem(kItemChooseFolder, "");
  items.openDir = tray_.addItem(kItemOpenFolder, "");
  if (built.folder.empty()) tray_.setEnabled(items.openDir, false);
  open_ = items.open;
  openDir_ = items.openDir;
  shown_ = built;
  {
    std::lock_guard lock(mu_);
    live_ = items;
  }
  show();
  tray_.addSeparator();
  ticked_ = desktop_.autostartEnabled();
  autostart_ = tray_.addCheckbox(kItemAutostart, "", ticked_);
  tray_.addSeparator();
  const platform::MenuItem version = tray_.addItem("Version " + std::string(kAppVersion), "");
  tray_.setEnabled(version, false);
  quit_ = tray_.addItem(kItemQuit, "");
  setup(autostart_);
  clickLoop_ = std::thread([this] { clickLoop(); });
}

void TrayUI::setup(platform::MenuItem checkbox) {
  desktop_.removeLegacy();
  bool done = false;
  {
    std::lock_guard lock(mu_);
    done = settings_.SetupDone;
  }
  if (!done) {
    // The first run turns start at login on; when that fails the user can
    // still do it from the menu, so the first run counts as done anyway.
    if (desktop_.setAutostart(true)) {
      ticked_ = true;
      tray_.setChecked(checkbox, true);
    }
    change([](Settings& s) { s.SetupDone = true; });
  } else if (desktop_.autostartEnabled()) {
    // Rewritten with the executable's current path: the program may have
    // been moved or updated since the entry was made.
    (void)desktop_.setAutostart(true);
  }
}

void TrayUI::update(int count, const std::string& address, const std::string& origin) {
  const std::string panel = panelAddress(origin);
  std::optional<Settings> changed;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (!building_) return;
    status_ = statusLine(count, address);
    connected_ = count >= 1;
    if (!panel.empty() && panel != settings_.PanelURL) {
      settings_.PanelURL = panel;
      changed = settings_;
      generation = ++generation_;
    }
  }
  // Saved on the saver's thread: this is a relay session's.
  if (changed) saver_.save(generation, std::move(*changed));
  show();
}

TrayUI::Shown TrayUI::shownLocked() const {
  return {status_, connected_, !settings_.PanelURL.empty(), settings_.SharedFolder};
}

void TrayUI::show() {
  std::unique_lock lock(mu_);
  if (!live_) return;
  stale_ = true;
  // One thread shows at a time, whatever changed last; the others leave it
  // their change and go on.
  if (showing_) return;
  showing_ = true;
  const LiveItems items = *live_;
  while (stale_) {
    stale_ = false;
    const Shown want = shownLocked();
    lock.unlock();
    if (want.status != shown_.status) tray_.setTitle(items.status, want.status);
    if (want.connected != shown_.connected)
      tray_.setTooltip(want.connected ? kTooltipConnected : kTooltipIdle);
    if (want.panel != shown_.panel) tray_.setEnabled(items.open, want.panel);
    if (want.folder != shown_.folder) {
      tray_.setTitle(items.folder, folderLine(want.folder));
      tray_.setEnabled(items.openDir, !want.folder.empty());
    }
    shown_ = want;
    lock.lock();
  }
  showing_ = false;
}

void TrayUI::choose() {
  const std::optional<std::string> current = share_.beginChoice();
  if (!current) return;
  {
    std::lock_guard lock(choiceMu_);
    if (shutDown_) {
      (void)share_.finishChoice("");
      return;
    }
    ++choosing_;
  }
  // The dialog gets a thread of its own, so neither the menu nor the
  // panel's session waits for the user.
  const bool started = dialogs_.spawn([this, current = *current] { runChoice(current); });
  {
    std::lock_guard lock(choiceMu_);
    --choosing_;
  }
  choiceStarted_.notify_all();
  if (!started) (void)share_.finishChoice("");
}

void TrayUI::runChoice(const std::string& current) {
  auto [chosen, ok] = desktop_.pickFolder(current);
  if (!ok) chosen.clear();
  if (share_.finishChoice(chosen)) folderChosen(chosen);
}

void TrayUI::folderChosen(const std::string& folder) {
  change([&](Settings& s) { s.SharedFolder = folder; });
  show();
}

void TrayUI::change(const std::function<void(Settings&)>& edit) {
  Settings copy;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    edit(settings_);
    copy = settings_;
    generation = ++generation_;
  }
  // Saved from the copy on the saver's thread, never under mu_.
  saver_.save(generation, std::move(copy));
}

void TrayUI::waitSaved() {
  saver_.wait();
}

bool TrayUI::clicked(platform::MenuItem item) {
  return clicks_.offer(item);
}

void TrayUI::shutdown() {
  clicks_.close();
  if (readying_.joinable()) readying_.join();
  if (clickLoop_.joinable()) clickLoop_.join();
  tasks_.joinAll();
  {
    std::unique_lock lock(choiceMu_);
    shutDown_ = true;
    choiceStarted_.wait(lock, [this] { return choosing_ == 0; });
  }
  dialogs_.joinAll();
}

Settings TrayUI::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void TrayUI::clickLoop() {
  for (;;) {
    const std::optional<platform::MenuItem> item = clicks_.next();
    if (!item) return;
    if (item.value() == quit_) {
      tray_.quit();  // once: the loop ends with it
      return;
    }
    handle(item.value());
  }
}

void TrayUI::handle(platform::MenuItem item) {
  if (item == autostart_) {
    toggleAutostart();
  } else if (item == openDir_) {
    openSharedFolder();
  } else if (item == choose_) {
    // A click while the dialog is open tells the panels again, as a
    // panel's request does.
    choose();
  } else if (item == open_) {
    std::string url;
    {
      std::lock_guard lock(mu_);
      url = settings_.PanelURL;
    }
    if (openableAddress(url)) desktop_.openURL(url);
  }
}

void TrayUI::toggleAutostart() {
  const bool want = !ticked_;
  if (auto switched = desktop_.setAutostart(want); !switched) {
    (void)tasks_.spawn(
        [this, text = std::move(switched.error())] { desktop_.alert(kAutostartFailed, text); });
    return;
  }
  ticked_ = want;
  tray_.setChecked(autostart_, want);
}

void TrayUI::openSharedFolder() {
  const std::string dir = share_.Dir();
  if (dir.empty()) return;
  // The profiles folder is made only inside a chosen folder that is there:
  // one moved away, or on a drive that is gone, made again would show every
  // panel an empty folder, as if all the profiles had been lost.
  const auto info = platform::statPath(dir, true);
  if (!info || !info->isDir) {
    folderMissing(dir);
    return;
  }
  const std::string root = share::profilesRoot(dir);
  if (root != dir) (void)platform::makeDir(root);  // a failure shows in the file manager
  desktop_.openFolder(root);
}

void TrayUI::folderMissing(const std::string& folder) {
  if (log_) log_(folderMissingLine(folder));
  (void)tasks_.spawn([this, folder] {
    if (desktop_.confirm(kFolderMissingTitle, folderMissingText(folder))) choose();
  });
}

}  // namespace kelvane::app
