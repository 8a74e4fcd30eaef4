#include "app/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace kelvane::app {
namespace {

using kelvane::testing::TempDir;

TEST(SettingsFormat, WritesTheExactText) {
  struct Case {
    std::string_view name;
    Settings in;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, "{\n  \"setupDone\": false\n}"},
      {"all three",
       {true, "https://panel.kelvane.app/control-panel.html", "/home/ana/Overlay"},
       "{\n  \"setupDone\": true,\n  \"panelUrl\": "
       "\"https://panel.kelvane.app/control-panel.html\",\n"
       "  \"sharedFolder\": \"/home/ana/Overlay\"\n}"},
      {"empty panel address left out",
       {true, "", "D:\\Overlay"},
       "{\n  \"setupDone\": true,\n  \"sharedFolder\": \"D:\\\\Overlay\"\n}"},
      {"HTML-safe and line-separator escapes",
       {false, "http://a/?x=<b>&y", "F\u2028G\u2029\"H\""},
       "{\n  \"setupDone\": false,\n  \"panelUrl\": \"http://a/?x=\\u003cb\\u003e\\u0026y\",\n"
       "  \"sharedFolder\": \"F\\u2028G\\u2029\\\"H\\\"\"\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeSettings(c.in), c.text) << c.name;
    EXPECT_EQ(decodeSettings(c.text), c.in) << c.name << " read back";
  }
}

TEST(SettingsFormat, ReadsMemberByMember) {
  struct Case {
    std::string_view name;
    std::string_view text;
    Settings want;
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", {}},
      {"empty file", "", {}},
      {"letter case ignored",
       R"({"SETUPDONE": true, "PanelUrl": "u", "sharedfolder": "f"})",
       {true, "u", "f"}},
      {"long s folds to s",
       "{\"\xc5\xbf"
       "etupDone\": true}",
       {true, "", ""}},
      {"wrong type skipped, the others applied",
       R"({"setupDone": true, "panelUrl": 7, "sharedFolder": "f"})",
       {true, "", "f"}},
      {"later duplicate wins", R"({"sharedFolder": "a", "SharedFolder": "b"})", {false, "", "b"}},
      {"wrong-typed duplicate keeps the earlier",
       R"({"sharedFolder": "a", "sharedFolder": []})",
       {false, "", "a"}},
      {"null leaves the field", R"({"setupDone": true, "setupDone": null})", {true, "", ""}},
      {"other members ignored", R"({"x": {"setupDone": true}, "panelUrl": "u"})", {false, "u", ""}},
      {"not an object", R"(["setupDone", true])", {}},
      {"top-level null", "null", {}},
      {"byte-order mark", "\xef\xbb\xbf{\"setupDone\": true}", {}},
      {"truncated inside a string", "{\"setupDone\": true, \"panelUrl\": \"http://a", {}},
      {"something after the value", R"({"setupDone": true} x)", {}},
      {"escapes decoded",
       R"({"sharedFolder": "D:\\Overlay \u00e9"})",
       {false, "", "D:\\Overlay \xc3\xa9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeSettings(c.text), c.want) << c.name;
}

TEST(SettingsFile, LoadsWhatWasSavedAndDefaultsOnAnythingUnreadable) {
  TempDir dir;
  const std::string path = (dir / "Kelvane Overlay Connector" / "settings.json").string();
  EXPECT_EQ(loadSettings(path), Settings{}) << "no file";
  EXPECT_EQ(loadSettings(""), Settings{}) << "no configuration folder";

  const Settings s{true, "http://localhost:8080/control-panel.html", "/srv/overlay"};
  saveSettings(path, s);  // creates the missing folder
  EXPECT_EQ(loadSettings(path), s);
  // Readable by all, as a settings file is where the system has
  // permissions (the process's umask still applies).
  EXPECT_NE(std::filesystem::status(path).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
  EXPECT_EQ(dir.get("Kelvane Overlay Connector/settings.json"), encodeSettings(s));

  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(loadSettings(path), Settings{}) << "a folder in its place";
}

TEST(SettingsFile, AFailedSaveLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string path = (dir / "settings.json").string();
  const Settings old{true, "", "/srv/overlay"};
  saveSettings(path, old);

  // The rename cannot replace a non-empty folder; the old name is kept by a
  // hard link so the folder can take its place without losing the file.
  const auto kept = dir / "kept.json";
  std::filesystem::create_hard_link(path, kept);
  std::filesystem::remove(path);
  std::filesystem::create_directories(dir / "settings.json" / "inside");
  saveSettings(path, Settings{true, "http://x/control-panel.html", "/elsewhere"});
  EXPECT_TRUE(std::filesystem::is_directory(path)) << "nothing replaced what could not be replaced";
  EXPECT_EQ(loadSettings(kept.string()), old);

  // No temporary file is left behind by the failed save.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.str())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kept.json", "settings.json"}));
}

TEST(SettingsFile, AnUnwritableFolderChangesNothingOnDisk) {
  TempDir dir;
  dir.put("config", "a file where the folder should be");
  const std::string path =
      (dir / "config" / "Kelvane Overlay Connector" / "settings.json").string();
  saveSettings(path, Settings{true, "", ""});
  EXPECT_EQ(dir.get("config"), "a file where the folder should be");
  EXPECT_EQ(loadSettings(path), Settings{});
}

}  // namespace
}  // namespace kelvane::app
