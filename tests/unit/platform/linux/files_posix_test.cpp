// The file layer where only POSIX systems have a say: permission bits,
// symbolic links, and "/" as the one separator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/files.h"
#include "test_support.h"

namespace kelvane::platform {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(PlatformFiles, NewFileIsPrivateToItsOwner) {
  const TempDir root;
  auto file = NewFile::create(root.str() + "/p");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->writeAll("x"));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(fs::status(root / "p").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(PlatformFiles, ReplacedFileIsPrivateToItsOwner) {
  const TempDir dir;
  const std::string target = (dir / "a/b/p.json").string();
  ASSERT_TRUE(replaceFile(target, "old"));
  ASSERT_TRUE(replaceFile(target, "new", {.flush = false}));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(PlatformFiles, ListingAndStatusDescribeALinkItself) {
  const TempDir root;
  fs::create_directories(root / "dir");
  fs::create_symlink(root / "dir", root / "link");
  const auto full = listDir(root.str(), true);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->size(), 2u);
  // A link's own size is its target's length.
  const auto linkSize = static_cast<std::int64_t>((root / "dir").string().size());
  const DirEntry& link = (*full)[1];
  EXPECT_EQ(link.name, "link");
  EXPECT_FALSE(link.isDir);
  ASSERT_TRUE(link.info);
  EXPECT_EQ(link.info->size, linkSize);
  const auto own = statPath(root.str() + "/link", false);
  const auto target = statPath(root.str() + "/link", true);
  ASSERT_TRUE(own && target);
  EXPECT_FALSE(own->isDir);
  EXPECT_EQ(own->size, linkSize);
  EXPECT_TRUE(target->isDir);
}

// Errors for want of descriptors say that they may pass; others do not.
// Run in a child process, whose descriptor limit is its own.
TEST(PlatformFiles, RunningOutOfDescriptorsIsTransient) {
  const TempDir root;
  root.put("g/p.json", "{}");
  const auto missing = readFile(root.str() + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().is(FileError::Kind::transient));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failed = 0;
    const rlimit few{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) failed |= 1;
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    const auto read = readFile(root.str() + "/g/p.json");
    if (read || !read.error().is(FileError::Kind::transient)) failed |= 2;
    const auto listed = listDir(root.str());
    if (listed || !listed.error().is(FileError::Kind::transient)) failed |= 4;
    const auto below = readBelow(root.str(), "g/p.json");
    if (below || !below.error().is(FileError::Kind::transient)) failed |= 8;
    std::_Exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: limit, 2: readFile, 4: listDir, 8: readBelow";
}

}  // namespace
}  // namespace kelvane::platform
