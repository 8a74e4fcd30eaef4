#include "share/cache.h"

#include <gtest/gtest.h>

#include <string>

#include "share/profiles.h"

namespace kelvane::share {
namespace {

TEST(FileCache, EntriesKeepPathVersionAndBytesApart) {
  FileCache files;
  const std::string big(1 << 20, 'x');
  struct Case {
    std::string path, data;
  };
  const Case cases[] = {{"g/p.json", "{}"}, {"g/big.json", '"' + big + '"'}, {"", ""}};
  for (const auto& c : cases) files.put(c.path, 1, 2, version(c.data), c.data);
  ASSERT_EQ(files.size(), 3u);
  for (const auto& c : cases) {
    const DiskFile* file = files.find(c.path);
    ASSERT_NE(file, nullptr) << c.path;
    EXPECT_EQ(file->path(), c.path);
    EXPECT_EQ(file->data(), c.data);
    EXPECT_EQ(file->v(), version(c.data));
  }

  // Replacing keeps one entry per path; the new bytes are the ones seen.
  const DiskFile& replaced = files.put("g/p.json", 3, 4, version("[1]"), "[1]");
  EXPECT_EQ(files.find("g/p.json"), &replaced);
  EXPECT_EQ(replaced.data(), "[1]");
  EXPECT_EQ(replaced.mod, 3);
  EXPECT_EQ(files.size(), 3u);

  EXPECT_EQ(files.removeUnless([](const DiskFile& f) { return f.path().starts_with("g/"); }),
            std::vector<std::string>{""});
  EXPECT_TRUE(files.erase("g/big.json"));
  EXPECT_FALSE(files.erase("g/big.json"));
  EXPECT_FALSE(files.contains("g/big.json"));
  EXPECT_EQ(files.size(), 1u);
}

}  // namespace
TEST(FileCache, TheSameBytesPutAgainKeepTheirBlockAndAMessageKeepsItAlive) {
  FileCache files;
  const std::string data = R"({"big":")" + std::string(1 << 16, 'b') + R"("})";
  const DiskFile& first = files.put("g/p.json", 1, 10, version(data), data);
  const std::uint64_t generation = files.generation();
  const DiskFile& again = files.put("g/p.json", 2, 20, version(data), data);
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(again.mod, 2);
  EXPECT_EQ(again.size, 20);
  EXPECT_EQ(files.generation(), generation) << "a status refresh is no change of content";

  // A reply still waiting holds the bytes it carries after the entry is replaced.
  const auto held = again.shared_from_this();
  files.put("g/p.json", 3, 3, version("[3]"), "[3]");
  EXPECT_NE(files.generation(), generation);
  EXPECT_EQ(held->data(), data);
  EXPECT_EQ(files.find("g/p.json")->data(), "[3]");
}

}  // namespace kelvane::share
