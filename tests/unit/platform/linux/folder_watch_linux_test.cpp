#include "platform/folder_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "test_support.h"

namespace kelvane::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using News = FolderWatch::News;
namespace fs = std::filesystem;

// Whether the watch reports a change within `wait`.
bool reports(FolderWatch& watch, std::chrono::milliseconds wait = 5s) {
  const auto until = std::chrono::steady_clock::now() + testing::scaled(wait);
  for (;;) {
    auto news = watch.wait(until);
    EXPECT_TRUE(news) << (news ? "" : news.error());
    if (!news) return false;
    if (*news == News::changed) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

// Reads what is reported until nothing more comes for a moment.
void drain(FolderWatch& watch) {
  while (reports(watch, 100ms)) {
  }
}

TEST(FolderWatch, FollowsTheRootAsItComesAndItsFoldersToTheirDepth) {
  TempDir dir;
  const std::string root = (dir / "root").string();
  auto watch = FolderWatch::open(dir.str(), root, {.depth = 2});
  ASSERT_TRUE(watch) << watch.error();
  FolderWatch& w = **watch;

  // Made after the watch began, with folders made before it saw them.
  fs::create_directories(dir / "root/g/sub");
  EXPECT_TRUE(reports(w));
  drain(w);
  for (const char* file : {"g/a.json", "g/sub/b.json"}) {
    dir.put("root/" + std::string(file), "[1]");
    EXPECT_TRUE(reports(w)) << file;
    drain(w);
  }
  // Below the depth, and outside the root: nothing.
  dir.put("root/g/sub/deep/c.json", "[1]");
  drain(w);
  dir.put("root/g/sub/deep/d.json", "[1]");
  dir.put("elsewhere.txt", "x");
  EXPECT_FALSE(reports(w, 200ms));

  // The root renamed away, and back.
  fs::rename(dir / "root", dir / "away");
  EXPECT_TRUE(reports(w));
  drain(w);
  dir.put("away/g/e.json", "[1]");
  EXPECT_FALSE(reports(w, 200ms)) << "a folder that is no longer the root";
  fs::rename(dir / "away", dir / "root");
  EXPECT_TRUE(reports(w));
  drain(w);
  dir.put("root/g/f.json", "[1]");
  EXPECT_TRUE(reports(w));
}

// Each change names the folder whose entries it changed, so a walk of that
// folder's subtree finds it; the root's own coming and going names the root.
TEST(FolderWatch, TellsWhichFolderChanged) {
  TempDir dir;
  fs::create_directories(dir / "root/g/sub");
  fs::create_directories(dir / "root/h");
  dir.put("root/h/old.json", "[1]");
  auto watch = FolderWatch::open(dir.str(), (dir / "root").string(), {.depth = 2});
  ASSERT_TRUE(watch) << watch.error();
  FolderWatch& w = **watch;
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> folders;
  };
  const std::vector<Case> cases = {
      {"a file in a group", [&] { dir.put("root/g/a.json", "[1]"); }, {"g"}},
      {"a file one level down", [&] { dir.put("root/g/sub/b.json", "[1]"); }, {"g/sub"}},
      {"a file deleted", [&] { fs::remove(dir / "root/h/old.json"); }, {"h"}},
      {"a new group folder", [&] { fs::create_directories(dir / "root/new"); }, {""}},
      {"a file in the new group", [&] { dir.put("root/new/c.json", "[1]"); }, {"new"}},
      {"a group renamed", [&] { fs::rename(dir / "root/h", dir / "root/h2"); }, {""}},
      {"a hidden file", [&] { dir.put("root/g/.x.tmp", "[1]"); }, {}},
      {"the root renamed away and back",
       [&] {
         fs::rename(dir / "root", dir / "away");
         fs::rename(dir / "away", dir / "root");
       },
       {""}},
  };
  for (const auto& c : cases) {
    c.change();
    drain(w);
    auto folders = w.takeChanged();
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, c.folders) << c.what;
  }
}

// However the root is named or reached, the folders are named relative to
// it, and a complete watch sees the changes below it.
TEST(FolderWatchLinux, NamesFoldersByTheRootThroughLinksAndTrailingSeparators) {
  struct Case {
    const char* what;
    std::string parent;  // below the temporary folder; "" for none
    std::string root;
  };
  const std::vector<Case> cases = {
      {"root with a trailing separator", "", "real/"},
      {"root and parent with trailing separators", "/", "real//"},
      {"root a link to the folder", "", "link"},
      {"root a link, with the folder above", "/", "link"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directories(dir / "real/g");
    fs::create_directory_symlink(dir / "real", dir / "link");
    const std::string parent = c.parent.empty() ? "" : dir.str() + c.parent;
    auto watch = FolderWatch::open(parent, dir.str() + "/" + c.root, {.depth = 2});
    ASSERT_TRUE(watch) << c.what << ": " << watch.error();
    FolderWatch& w = **watch;
    EXPECT_TRUE(w.complete()) << c.what;
    dir.put("real/g/a.json", "[1]");
    EXPECT_TRUE(reports(w)) << c.what;
    drain(w);
    EXPECT_EQ(w.takeChanged(), std::vector<std::string>{"g"}) << c.what;
  }
}

TEST(FolderWatch, WakeEndsAWaitAtOnce) {
  TempDir dir;
  auto watch = FolderWatch::open("", dir.str(), {});
  ASSERT_TRUE(watch) << watch.error();
  std::jthread waker([&] { (*watch)->wake(); });
  const auto before = std::chrono::steady_clock::now();
  auto news = (*watch)->wait(before + 1h);
  ASSERT_TRUE(news);
  EXPECT_EQ(*news, News::none);
  // A missing root with nothing above it to wait on cannot be watched.
  EXPECT_FALSE(FolderWatch::open("", (dir / "missing").string(), {}));
}

TEST(FolderWatchLinux, RunningOutOfWatchesEndsTheWatchWithWhy) {
  TempDir dir;
  fs::create_directories(dir / "root/g");
  // The folder above, the root, g, and one more.
  auto watch = FolderWatch::open(dir.str(), (dir / "root").string(), {.depth = 2, .maxWatches = 4});
  ASSERT_TRUE(watch) << watch.error();
  fs::create_directories(dir / "root/h");
  fs::create_directories(dir / "root/i");
  const auto until = std::chrono::steady_clock::now() + testing::scaled(5s);
  std::expected<FolderWatch::News, std::string> news;
  do {
    news = (*watch)->wait(until);
  } while (news && std::chrono::steady_clock::now() < until);
  ASSERT_FALSE(news);
  EXPECT_NE(news.error().find("no more inotify watches"), std::string::npos) << news.error();
  EXPECT_NE(news.error().find("/root/i"), std::string::npos) << news.error();
}

}  // namespace
}  // namespace kelvane::platform
