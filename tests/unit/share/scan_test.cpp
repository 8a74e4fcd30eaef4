#include "share/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "share/profiles.h"
#include "test_support.h"

namespace kelvane::share {
namespace {

// The cached bytes of `path`, if it has an entry.
std::optional<std::string> cachedData(const FileCache& files, std::string_view path) {
  const DiskFile* file = files.find(path);
  if (file == nullptr) return std::nullopt;
  return std::string(file->data());
}

using testing::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> scanNow(const TempDir& root, FileCache& files) {
  auto changed = scan(root.str(), files, std::chrono::system_clock::now());
  EXPECT_TRUE(changed) << (changed ? "" : changed.error().text);
  if (!changed) return {};
  return {changed->begin(), changed->end()};
}

void setAge(const fs::path& p, std::chrono::seconds age) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

TEST(Scan, CachesProfilesInWalkOrderAndIgnoresEverythingElse) {
  TempDir root;
  const std::vector<std::pair<std::string, std::string>> layout = {
      {"b/z.json", "1"},
      {"b/a.json", "2"},
      {"a/sub/x.json", "[3]"},
      {"a/y.json", "{}"},
      {"a/sub/deeper/no.json", "{}"},  // third folder level
      {"top.json", "{}"},              // directly in the root
      {"a/upper.JSON", "{}"},
      {"a/notes.txt", "{}"},
      {"a/.hidden.json", "{}"},
      {".hidden/in.json", "{}"},
      {"a/bad.json", "{"},  // not valid JSON
      {"a/bom.json", "\xEF\xBB\xBF{}"},
      {"a/latin1.json", "\"\xE9t\xE9\""},  // JSON grammar, but not UTF-8
      {"a/COM1.json", "{}"},
  };
  for (const auto& [path, content] : layout) root.put(path, content);
  FileCache files;
  EXPECT_EQ(scanNow(root, files),
            (std::vector<std::string>{"a/sub/x.json", "a/y.json", "b/a.json", "b/z.json"}));
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(cachedData(files, "a/sub/x.json"), "[3]");
  EXPECT_EQ(files.find("a/sub/x.json")->v(), version("[3]"));
  EXPECT_EQ(scanNow(root, files), std::vector<std::string>{});
}

TEST(Scan, TracksChangesTouchesAndDeletes) {
  TempDir root;
  root.put("g/p.json", R"({"n":1})");
  root.put("g/q.json", R"({"n":1})");
  FileCache files;
  scanNow(root, files);

  // Touched without a change: the entry follows the file, nothing is reported.
  setAge(root / "g/p.json", std::chrono::seconds(30));
  EXPECT_EQ(scanNow(root, files), std::vector<std::string>{});
  ASSERT_TRUE(files.contains("g/p.json"));
  EXPECT_EQ(files.find("g/p.json")->mod,
            platform::statPath((root / "g/p.json").string(), false)->modNanos);

  root.put("g/p.json", R"({"n":2})");
  fs::remove(root / "g/q.json");
  EXPECT_EQ(scanNow(root, files), (std::vector<std::string>{"g/p.json", "g/q.json"}));
  EXPECT_EQ(cachedData(files, "g/p.json"), R"({"n":2})");
  EXPECT_FALSE(files.contains("g/q.json"));
  EXPECT_EQ(scanNow(root, files), std::vector<std::string>{});
}

// A walk of the folders a watch reported finds every change inside their
// subtrees, and neither reads nor drops anything outside them.
TEST(Scan, WalksOnlyTheFoldersGiven) {
  struct Case {
    std::string name;
    std::vector<std::string> folders;
    std::vector<std::string> reported;
  };
  // Each case starts from this tree, cached, and then changes every file
  // and folder below.
  const auto prepare = [](TempDir& root, FileCache& files) {
    for (const char* path : {"a/p.json", "a/sub/q.json", "b/r.json", "gone/s.json", "c/t.json"}) {
      root.put(path, "[1]");
    }
    scanNow(root, files);
    for (const char* path : {"a/p.json", "a/sub/q.json", "b/r.json"}) root.put(path, "[2]");
    root.put("a/new.json", "[3]");
    fs::remove_all(root / "gone");
    fs::remove(root / "c/t.json");
  };
  const std::vector<Case> cases = {
      {"one leaf folder", {"a/sub"}, {"a/sub/q.json"}},
      {"a group and its folders", {"a"}, {"a/new.json", "a/p.json", "a/sub/q.json"}},
      {"a folder and one inside it", {"a/sub", "a"}, {"a/new.json", "a/p.json", "a/sub/q.json"}},
      {"a folder that is gone", {"gone"}, {"gone/s.json"}},
      {"a file deleted", {"c", "b"}, {"b/r.json", "c/t.json"}},
      {"hidden, or deeper than profiles go", {".x", "a/sub/deeper"}, {}},
      {"the root: the whole tree",
       {"b", ""},
       {"a/new.json", "a/p.json", "a/sub/q.json", "b/r.json", "c/t.json", "gone/s.json"}},
  };
  for (const auto& c : cases) {
    TempDir root;
    FileCache files;
    prepare(root, files);
    auto changed = scan(root.str(), files, std::chrono::system_clock::now(), c.folders);
    ASSERT_TRUE(changed) << c.name;
    std::vector<std::string> reported(changed->begin(), changed->end());
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, c.reported) << c.name;
    // What was not walked is as cached before; a whole walk now finds the rest.
    EXPECT_EQ(files.contains("b/r.json") && cachedData(files, "b/r.json") == "[1]",
              std::find(reported.begin(), reported.end(), "b/r.json") == reported.end())
        << c.name;
    std::vector<std::string> rest = scanNow(root, files);
    rest.insert(rest.end(), reported.begin(), reported.end());
    EXPECT_EQ(rest.size(), 6u) << c.name << ": each change reported once";
  }
}

TEST(Scan, KeepsLastValidContentWhenTheFileTurnsBad) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
  };
  const std::vector<Case> cases = {
      {"invalid JSON", [](const fs::path& p) { std::ofstream(p) << "{oops"; }},
      {"byte-order mark", [](const fs::path& p) { std::ofstream(p) << "\xEF\xBB\xBF{}"; }},
      {"grown over 48 MiB", [](const fs::path& p) { fs::resize_file(p, kMaxFileSize + 1); }},
  };
  for (const auto& c : cases) {
    TempDir root;
    root.put("g/p.json", "{}");
    FileCache files;
    scanNow(root, files);
    c.spoil(root / "g/p.json");
    EXPECT_EQ(scanNow(root, files), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(cachedData(files, "g/p.json"), "{}") << c.name;
  }
  TempDir root;
  root.put("g/big.json", "");
  fs::resize_file(root / "g/big.json", kMaxFileSize + 1);
  FileCache files;
  EXPECT_EQ(scanNow(root, files), std::vector<std::string>{});
  EXPECT_TRUE(files.empty());
}

TEST(Scan, RemovesOnlyStaleTemporaryFiles) {
  TempDir root;
  root.put("g/.p.json.2231.tmp", "{}");
  root.put("g/.p.json.77.tmp", "{}");
  root.put(".old.tmp", "x");
  root.put("g/.keep.json", "x");
  setAge(root / "g/.p.json.2231.tmp", std::chrono::seconds(601));
  setAge(root / ".old.tmp", std::chrono::seconds(3600));
  setAge(root / "g/.keep.json", std::chrono::seconds(3600));
  setAge(root / "g/.p.json.77.tmp", std::chrono::seconds(500));
  FileCache files;
  scanNow(root, files);
  EXPECT_FALSE(fs::exists(root / "g/.p.json.2231.tmp"));
  EXPECT_FALSE(fs::exists(root / ".old.tmp"));
  EXPECT_TRUE(fs::exists(root / "g/.p.json.77.tmp"));
  EXPECT_TRUE(fs::exists(root / "g/.keep.json"));
  EXPECT_TRUE(files.empty());
}

TEST(Scan, MissingRootIsAnEmptyTreeAndAnUnreadableRootAnError) {
  TempDir dir;
  dir.put("Kelvane Overlay Profiles/g/p.json", "{}");
  const std::string root = (dir / "Kelvane Overlay Profiles").string();
  FileCache files;
  ASSERT_TRUE(scan(root, files, std::chrono::system_clock::now()));
  fs::remove_all(root);
  auto gone = scan(root, files, std::chrono::system_clock::now());
  ASSERT_TRUE(gone);
  EXPECT_EQ(std::vector<std::string>(gone->begin(), gone->end()),
            std::vector<std::string>{"g/p.json"});

  dir.put("file-root", "x");
  files.put("g/p.json", 1, 2, version("{}"), "{}");
  auto failed = scan((dir / "file-root").string(), files, std::chrono::system_clock::now());
  EXPECT_FALSE(failed);
  EXPECT_EQ(files.size(), 1u);  // a failed scan changes nothing
}

}  // namespace
}  // namespace kelvane::share
