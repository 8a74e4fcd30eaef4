// The file layer where only POSIX systems have a say: permission bits,
// symbolic links, and "/" as the one separator.
#include <gtest/gtest.h>

#include <filesystem>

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

TEST(PlatformFiles, PathPartsSplitAndJoinOnTheSeparator) {
  const struct {
    std::string path, parent;
  } parents[] = {{"/", "/"},   {"", ""},        {"a", ""},          {"/a", "/"},
                 {"a/b", "a"}, {"a//b//", "a"}, {"/x/y/z", "/x/y"}, {"//a", "/"}};
  for (const auto& p : parents) EXPECT_EQ(parentDir(p.path), p.parent) << p.path;
  const struct {
    std::string dir, name, joined;
  } joins[] = {{"", "n", "n"}, {"d", "n", "d/n"}, {"d/", "n", "d/n"}, {"/", "n", "/n"}};
  for (const auto& j : joins) EXPECT_EQ(joinPath(j.dir, j.name), j.joined) << j.dir;
}

}  // namespace
}  // namespace kelvane::platform
