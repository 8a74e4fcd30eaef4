#include "app/tray_ui.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fake_desktop.h"
#include "share/profiles.h"
#include "test_support.h"
#include "util/app_info.h"

namespace kelvane::app {
namespace {

using kelvane::testing::FakeDesktop;
using kelvane::testing::FakeRow;
using kelvane::testing::TempDir;

constexpr std::array<std::uint8_t, 4> kIcon{0, 0, 1, 0};

// The tray logic on a fake desktop, a real share and a settings file in a
// temporary folder.
struct Tray {
  explicit Tray(Settings loaded = {}, FakeDesktop::Setup setup = {},
                std::string settingsFile = "settings.json")
      : file(std::move(settingsFile)), desktop(std::move(setup)), share(loaded.SharedFolder) {
    if (!loaded.SharedFolder.empty()) std::filesystem::create_directories(loaded.SharedFolder);
    saveSettings(path(), loaded);
    // The share's folder chooser.
    ui.emplace(desktop, share, path(), loaded, kIcon, [this](std::string_view line) {
      std::lock_guard lock(logMu);
      logged.emplace_back(line);
    });
  }
  ~Tray() {
    ui->shutdown();
    share.stop();
  }
  std::string path() const { return (home / file).string(); }
  // The settings file once every save asked for so far is done.
  Settings stored() {
    ui->waitSaved();
    return loadSettings(path());
  }
  std::vector<std::string> log() {
    std::lock_guard lock(logMu);
    return logged;
  }

  // Hands a click to the loop once it waits for one.
  void click(int number) {
    ASSERT_TRUE(kelvane::testing::eventually([&] { return ui->clicked(desktop.item(number)); }))
        << "the click loop never took item " << number;
  }

  TempDir home;
  std::string file;
  FakeDesktop desktop;
  share::Share share;
  std::mutex logMu;
  std::vector<std::string> logged;
  std::optional<TrayUI> ui;
};

FakeRow item(std::string title, bool enabled = true) {
  return {"item", std::move(title), enabled, false};
}
FakeRow separator() {
  return {"separator", "", false, false};
}

TEST(TrayUI, BuildsTheMenuFromTheStoredSettings) {
  TempDir shared;
  struct Case {
    std::string_view name;
    Settings loaded;
    bool autostart;
    std::vector<FakeRow> want;
  };
  const std::string folder = (shared / "Overlay").string();
  const std::vector<Case> cases = {
      {"nothing stored yet, first run turns start at login on",
       {},
       false,
       {item("Ready: waiting for the control panel", false),
        separator(),
        item("Open Kelvane Overlay Control", false),
        separator(),
        item("Shared Folder: None", false),
        item("Choose Shared Folder\u2026"),
        item("Open Shared Folder", false),
        separator(),
        {"checkbox", "Start when I log in", true, true},
        separator(),
        item("Version " + std::string(kAppVersion), false),
        item("Quit Kelvane Overlay Connector")}},
      {"panel and folder stored, start at login off",
       {true, "http://localhost:8080/control-panel.html", folder},
       false,
       {item("Ready: waiting for the control panel", false),
        separator(),
        item("Open Kelvane Overlay Control"),
        separator(),
        item("Shared Folder: " + folder, false),
        item("Choose Shared Folder\u2026"),
        item("Open Shared Folder"),
        separator(),
        {"checkbox", "Start when I log in", true, false},
        separator(),
        item("Version " + std::string(kAppVersion), false),
        item("Quit Kelvane Overlay Connector")}},
  };
  for (const auto& c : cases) {
    Tray t(c.loaded, {.autostart = c.autostart});
    t.ui->ready();
    EXPECT_EQ(t.desktop.rows(), c.want) << c.name;
    EXPECT_EQ(t.desktop.tooltip(), "Kelvane Overlay Connector") << c.name;
    EXPECT_EQ(t.desktop.iconBytes(), kIcon.size()) << c.name;
  }
}

TEST(TrayUI, FirstRunTurnsStartAtLoginOnOnceAndLaterRunsRefreshIt) {
  struct Case {
    std::string_view name;
    bool setupDone;
    bool entryExists;
    std::optional<std::string> refuseWith;
    std::vector<bool> wantCalls;
    bool wantTicked;
  };
  const std::vector<Case> cases = {
      {"first run", false, false, std::nullopt, {true}, true},
      {"first run, refused: silent, still counts as done",
       false,
       false,
       "Permission denied",
       {true},
       false},
      {"later run with the entry: rewritten for the current path",
       true,
       true,
       std::nullopt,
       {true},
       true},
      {"later run without the entry: stays off", true, false, std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    Tray t({c.setupDone, "", ""}, {.autostart = c.entryExists, .refuseWith = c.refuseWith});
    t.ui->ready();
    EXPECT_EQ(t.desktop.autostartCalls(), c.wantCalls) << c.name;
    EXPECT_EQ(t.desktop.row(9).checked, c.wantTicked) << c.name;
    EXPECT_TRUE(t.stored().SetupDone) << c.name;
    EXPECT_EQ(t.desktop.legacyRemovals(), 1)
        << c.name << ": the predecessor's leftovers go on every start";
    EXPECT_TRUE(t.desktop.alerts().empty()) << c.name;
  }
}

TEST(TrayUI, StatusFollowsTheSessionsAndTheFirstPanelFromAnOriginIsRemembered) {
  Tray t({true, "", ""});
  t.ui->update(1, "127.0.0.1:4455", "http://localhost:8080");
  EXPECT_EQ(t.ui->settings().PanelURL, "") << "changes before the menu exists are dropped";

  t.ui->ready();
  EXPECT_EQ(t.desktop.row(1).title, "Ready: waiting for the control panel");
  struct Step {
    int count;
    std::string address, origin;
    std::string status, tooltip, panel;
    bool saved;  // the settings file was written by this step
  };
  const std::string connected = "Kelvane Overlay Connector: connected to OBS";
  const std::string local = "http://localhost:8080/control-panel.html";
  const std::vector<Step> steps = {
      {1, "127.0.0.1:4455", "http://localhost:8080", "Connected to OBS at 127.0.0.1:4455",
       connected, local, true},
      {2, "127.0.0.1:4460", "http://localhost:8080", "Connected to OBS (2 panels)", connected,
       local, false},
      {1, "127.0.0.1:4460", "http://localhost:8080//", "Connected to OBS at 127.0.0.1:4460",
       connected, local, false},
      {0, "127.0.0.1:4455", "", "Ready: waiting for the control panel", "Kelvane Overlay Connector",
       local, false},
      {12, "[::1]:4455", "https://panel.kelvane.app/", "Connected to OBS (12 panels)", connected,
       "https://panel.kelvane.app/control-panel.html", true},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    std::filesystem::remove(t.path());
    t.ui->update(s.count, s.address, s.origin);
    EXPECT_EQ(t.desktop.row(1).title, s.status) << "step " << i;
    EXPECT_EQ(t.desktop.tooltip(), s.tooltip) << "step " << i;
    EXPECT_TRUE(t.desktop.row(3).enabled) << "step " << i;
    EXPECT_EQ(t.ui->settings().PanelURL, s.panel) << "step " << i;
    t.ui->waitSaved();
    EXPECT_EQ(std::filesystem::exists(t.path()), s.saved) << "step " << i;
    if (s.saved) {
      EXPECT_EQ(t.stored().PanelURL, s.panel) << "step " << i;
    }
  }
}

TEST(TrayUI, AChosenFolderIsShownSavedAndOpenable) {
  TempDir shared;
  const std::string early = (shared / "early").string();
  const std::string later = (shared / "later").string();
  Tray t({true, "", ""});
  t.ui->folderChosen(early);
  EXPECT_EQ(t.stored().SharedFolder, early) << "stored and saved before the menu exists";
  t.ui->ready();
  EXPECT_EQ(t.desktop.row(5).title, "Shared Folder: " + early);
  EXPECT_TRUE(t.desktop.row(7).enabled);

  t.ui->folderChosen(later);
  EXPECT_EQ(t.desktop.row(5).title, "Shared Folder: " + later);
  EXPECT_EQ(t.stored().SharedFolder, later);
}

TEST(TrayUI, SettingsThatCannotBeSavedChangeNothingOnDiskAndTheMenuStillFollows) {
  Tray t({}, {}, "blocked/settings.json");
  std::filesystem::remove_all(t.home / "blocked");
  t.home.put("blocked", "a file where the settings folder should be");
  t.ui->ready();
  t.ui->update(1, "127.0.0.1:4455", "http://localhost:8080");
  t.ui->folderChosen("/srv/overlay");
  EXPECT_EQ(t.desktop.row(1).title, "Connected to OBS at 127.0.0.1:4455");
  EXPECT_TRUE(t.desktop.row(3).enabled);
  EXPECT_EQ(t.desktop.row(5).title, "Shared Folder: /srv/overlay");
  EXPECT_EQ(t.ui->settings(),
            (Settings{true, "http://localhost:8080/control-panel.html", "/srv/overlay"}));
  t.ui->waitSaved();
  EXPECT_EQ(t.home.get("blocked"), "a file where the settings folder should be");
}

TEST(TrayUI, MenuClicks) {
  TempDir shared;
  const std::string chosen = (shared / "Chosen").string();
  std::filesystem::create_directories(chosen);
  std::atomic<bool> holdPick{false};
  kelvane::testing::Flag pickReleased;
  Tray t({true, "http://localhost:8080/control-panel.html", ""}, {.pick = [&](const std::string&) {
           if (holdPick) pickReleased.waitFor(std::chrono::seconds(5));
           return std::pair<std::string, bool>{chosen, true};
         }});
  t.ui->ready();

  t.click(3);  // Open Kelvane Overlay Control
  ASSERT_TRUE(t.desktop.waitUntil([&] { return !t.desktop.opened().empty(); }));
  EXPECT_EQ(t.desktop.opened().back(), "url http://localhost:8080/control-panel.html");

  holdPick = true;
  t.click(6);  // Choose Shared Folder…: the dialog opens on a thread of its own
  ASSERT_TRUE(t.desktop.waitUntil([&] { return t.desktop.picks() == 1; }));
  t.click(6);  // while it is open: no second dialog
  t.click(9);  // and the menu still answers
  ASSERT_TRUE(t.desktop.waitUntil([&] { return t.desktop.row(9).checked; }));
  pickReleased.set();
  ASSERT_TRUE(t.desktop.waitUntil([&] { return t.desktop.row(7).enabled; }));
  EXPECT_EQ(t.desktop.picks(), 1);
  EXPECT_EQ(t.desktop.row(5).title, "Shared Folder: " + chosen);
  EXPECT_EQ(t.stored().SharedFolder, chosen);

  t.click(7);  // Open Shared Folder: the profiles folder is made first
  const std::string profiles = share::profilesRoot(chosen);
  ASSERT_TRUE(t.desktop.waitUntil([&] { return t.desktop.opened().size() == 2; }));
  EXPECT_EQ(t.desktop.opened().back(), "folder " + profiles);
  EXPECT_TRUE(std::filesystem::is_directory(profiles));

  t.click(9);  // Start when I log in: off again
  ASSERT_TRUE(t.desktop.waitUntil([&] { return !t.desktop.row(9).checked; }));
  EXPECT_EQ(t.desktop.autostartCalls(), (std::vector<bool>{true, false}));

  t.click(12);  // Quit: the loop ends and takes no more clicks
  ASSERT_TRUE(t.desktop.waitUntil([&] { return t.desktop.quits() == 1; }));
  t.ui->shutdown();
  EXPECT_FALSE(t.ui->clicked(t.desktop.item(3)));
  EXPECT_EQ(t.desktop.quits(), 1);
}

TEST(TrayUI, OpeningASharedFolderThatWasMovedAwayMakesNothingAndOffersAnotherChoice) {
  struct Case {
    std::string name;  // the chosen folder, renamed away before the click
    bool answer;       // OK in the box
  };
  const std::vector<Case> cases = {
      {"Streaming", false},
      {"Kelvane Overlay Profiles", true},  // the profiles folder itself was chosen
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir shared;
    const std::string chosen = (shared / c.name).string();
    Tray t({true, "", chosen}, {.confirmWith = c.answer});
    std::filesystem::create_directories(share::profilesRoot(chosen));
    std::filesystem::rename(chosen, shared / "Renamed");
    t.ui->ready();

    t.click(7);  // Open Shared Folder
    ASSERT_TRUE(t.desktop.waitUntil([&] { return !t.desktop.questions().empty(); }));
    EXPECT_EQ(t.desktop.questions().front(),
              (std::pair<std::string, std::string>{"Shared folder not found",
                                                   folderMissingText(chosen)}));
    EXPECT_NE(folderMissingText(chosen).find(chosen), std::string::npos);
    EXPECT_EQ(t.log(), (std::vector<std::string>{folderMissingLine(chosen)}));
    if (c.answer) {
      ASSERT_TRUE(t.desktop.waitUntil([&] { return t.desktop.picks() == 1; }))
          << "OK opens the folder dialog";
    }
    t.ui->shutdown();
    EXPECT_EQ(t.desktop.picks(), c.answer ? 1 : 0);
    EXPECT_TRUE(t.desktop.opened().empty());
    EXPECT_FALSE(std::filesystem::exists(chosen)) << "nothing made again in its place";
  }
}

TEST(TrayUI, ADesktopThatShowsNoIconIsToldOnceWithoutWaitingForTheUser) {
  Tray t({true, "", ""});
  t.ui->ready();
  t.ui->trayUnseen();
  t.ui->trayUnseen();
  EXPECT_EQ(t.desktop.notifications(), (std::vector<std::pair<std::string, std::string>>{
                                           {std::string(kNoTrayTitle), std::string(kNoTrayText)}}));
  EXPECT_EQ(t.log(), (std::vector<std::string>{std::string(kNoTrayLine)}));
  EXPECT_TRUE(t.desktop.alerts().empty()) << "nothing that waits for the user";
}

TEST(TrayUI, ARefusedSwitchShowsTheSystemsMessageAndKeepsTheTick) {
  Tray t({true, "", ""}, {.autostart = true, .refuseWith = "open /x/autostart: Permission denied"});
  t.ui->ready();
  ASSERT_TRUE(t.desktop.row(9).checked);
  t.click(9);
  ASSERT_TRUE(t.desktop.waitUntil([&] { return !t.desktop.alerts().empty(); }));
  EXPECT_EQ(t.desktop.alerts().front(),
            (std::pair<std::string, std::string>{"Couldn't change the setting",
                                                 "open /x/autostart: Permission denied"}));
  EXPECT_TRUE(t.desktop.row(9).checked);
}

TEST(TrayUI, ClicksWhileOneIsHandledAreDroppedNotQueued) {
  kelvane::testing::Flag inside, release;
  Tray t({true, "http://localhost:8080/control-panel.html", ""}, {.duringSetAutostart = [&] {
           inside.set();
           release.waitFor(std::chrono::seconds(5));
         }});
  t.ui->ready();
  t.click(9);
  ASSERT_TRUE(inside.waitFor(std::chrono::seconds(5)));
  EXPECT_FALSE(t.ui->clicked(t.desktop.item(3))) << "the loop is busy: dropped";
  release.set();
  t.click(3);
  ASSERT_TRUE(t.desktop.waitUntil([&] { return !t.desktop.opened().empty(); }));
  EXPECT_EQ(t.desktop.opened().size(), 1u) << "only the click made while the loop waited";
}

TEST(TrayUI, OnlyWebAddressesAreHandedToTheBrowserOpener) {
  struct Case {
    std::string_view url;
    bool openable;
  };
  const std::vector<Case> cases = {
      {"http://localhost:8080/control-panel.html", true},
      {"HTTPS://panel.kelvane.app/control-panel.html", true},
      {"", false},
      {"http://", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"--help", false},
      {"http://a b/control-panel.html", false},
      {"http://a/\ncontrol-panel.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(openableAddress(c.url), c.openable) << c.url;

  Tray t({true, "file:///etc/passwd", ""});
  t.ui->ready();
  t.click(3);
  t.click(12);  // handled after the first: by then the first was ignored
  ASSERT_TRUE(t.desktop.waitUntil([&] { return t.desktop.quits() == 1; }));
  EXPECT_TRUE(t.desktop.opened().empty());
}

TEST(TrayUI, PanelAddressRule) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"https://panel.kelvane.app", "https://panel.kelvane.app/control-panel.html"},
      {"https://panel.kelvane.app///", "https://panel.kelvane.app/control-panel.html"},
      {"http://localhost:8080", "http://localhost:8080/control-panel.html"},
      {"", ""},
  };
  for (const auto& [origin, want] : cases) EXPECT_EQ(panelAddress(origin), want) << origin;
}

}  // namespace
}  // namespace kelvane::app
