#include <gtest/gtest.h>

#include <filesystem>

#include "platform/folder_watch.h"
#include "test_support.h"

namespace kelvane::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(FolderWatchLinux, RunningOutOfWatchesEndsTheWatchWithWhy) {
  TempDir dir;
  fs::create_directories(dir / "root/g");
  // The folder above, the root, g, and one more.
  auto watch = FolderWatch::open(dir.str(), (dir / "root").string(), {.maxWatches = 4});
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
