#include "platform/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace kelvane::platform {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

enum class Outcome { ok, notExist, alreadyExists, failed };

template <typename T>
Outcome outcomeOf(const FileResult<T>& r) {
  if (r) return Outcome::ok;
  if (r.error().is(FileError::Kind::notExist)) return Outcome::notExist;
  if (r.error().is(FileError::Kind::alreadyExists)) return Outcome::alreadyExists;
  return Outcome::failed;
}

// Everything under `root`: files with their content, folders with a
// trailing "/".
std::map<std::string, std::string> treeOf(const TempDir& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root.str())) {
    const std::string rel = fs::relative(e.path(), root.str()).generic_string();
    if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = root.get(rel);
    }
  }
  return out;
}

struct ChangeCase {
  const char* name;
  std::function<FileResult<void>(const std::string& root)> op;
  Outcome expect;
  std::map<std::string, std::string> after;  // the tree afterwards
};

FileResult<void> createAndWrite(const std::string& path, std::string_view bytes) {
  auto file = NewFile::create(path);
  if (!file) return std::unexpected(file.error());
  if (auto ok = file->writeAll(bytes); !ok) return ok;
  if (auto ok = file->sync(); !ok) return ok;
  return file->close();
}

// Each case starts from the same tree; a failing change leaves it as it was.
TEST(PlatformFiles, ChangesDoWhatTheySayOrFailLeavingTheTreeAlone) {
  const std::map<std::string, std::string> start = {
      {"a.txt", "old"}, {"b.txt", "new"}, {"full/", ""}, {"full/x", "x"}, {"empty/", ""}};
  const std::string big(std::size_t{1} << 20, 'b');
  const std::vector<ChangeCase> cases = {
      {"create new",
       [&](auto& r) { return createAndWrite(r + "/c.txt", big); },
       Outcome::ok,
       {{"c.txt", big}}},
      {"create existing",
       [](auto& r) { return createAndWrite(r + "/a.txt", "no"); },
       Outcome::alreadyExists,
       {}},
      {"create in missing folder",
       [](auto& r) { return createAndWrite(r + "/no/c", "no"); },
       Outcome::notExist,
       {}},
      {"replace",
       [](auto& r) { return renameReplace(r + "/b.txt", r + "/a.txt"); },
       Outcome::ok,
       {{"a.txt", "new"}, {"b.txt", "-"}}},
      {"replace from missing",
       [](auto& r) { return renameReplace(r + "/no", r + "/a.txt"); },
       Outcome::notExist,
       {}},
      {"remove file",
       [](auto& r) { return removeFile(r + "/a.txt"); },
       Outcome::ok,
       {{"a.txt", "-"}}},
      {"remove missing file", [](auto& r) { return removeFile(r + "/no"); }, Outcome::notExist, {}},
      {"remove empty folder",
       [](auto& r) { return removeDir(r + "/empty"); },
       Outcome::ok,
       {{"empty/", "-"}}},
      {"remove full folder", [](auto& r) { return removeDir(r + "/full"); }, Outcome::failed, {}},
      {"mkdir nested",
       [](auto& r) { return makeDirs(r + "/n/m/"); },
       Outcome::ok,
       {{"n/", ""}, {"n/m/", ""}}},
      {"mkdir existing", [](auto& r) { return makeDirs(r + "/full"); }, Outcome::ok, {}},
      {"mkdir under a file",
       [](auto& r) { return makeDirs(r + "/a.txt/sub"); },
       Outcome::failed,
       {}},
      {"mkdir one level", [](auto& r) { return makeDir(r + "/new"); }, Outcome::ok, {{"new/", ""}}},
      {"mkdir one level, existing", [](auto& r) { return makeDir(r + "/full"); }, Outcome::ok, {}},
      {"mkdir one level, parent missing",
       [](auto& r) { return makeDir(r + "/gone/sub"); },
       Outcome::notExist,
       {}},
      {"mkdir one level, a file there",
       [](auto& r) { return makeDir(r + "/a.txt"); },
       Outcome::alreadyExists,
       {}},
      {"sync folder", [](auto& r) { return syncDir(r + "/full"); }, Outcome::ok, {}},
      {"sync missing folder", [](auto& r) { return syncDir(r + "/no"); }, Outcome::notExist, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir root;
    for (const auto& [rel, content] : start) {
      if (rel.ends_with('/')) {
        fs::create_directories(root / rel);
      } else {
        root.put(rel, content);
      }
    }
    const auto result = c.op(root.str());
    EXPECT_EQ(outcomeOf(result), c.expect) << (result ? "" : result.error().text);
    if (!result) {
      EXPECT_NE(result.error().text.find(root.str()), std::string::npos);
    }
    auto expected = start;
    for (const auto& [rel, content] : c.after) {
      if (content == "-") {
        expected.erase(rel);
      } else {
        expected[rel] = content;
      }
    }
    EXPECT_TRUE(treeOf(root) == expected);
  }
}

// A rename that other programs may hold up is tried again, and a failed
// one leaves the target as it was and no temporary file.
TEST(PlatformFiles, ReplaceRetriesTheRenameAndCleansUpOnFailure) {
  TempDir dir;
  const std::string target = (dir / "a/b/p.json").string();
  ASSERT_TRUE(replaceFile(target, "old", {.retries = RetryPolicy{}}));
  ASSERT_TRUE(replaceFile(target, "new", {.flush = false, .retries = RetryPolicy{}}));
  EXPECT_EQ(dir.get("a/b/p.json"), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a/b"), {}), 1);

  // A folder in the target's place makes the rename fail every time.
  const std::string blocked = (dir / "a" / "dir.json").string();
  fs::create_directories(blocked + "/inside");
  std::vector<std::chrono::milliseconds> pauses;
  const RetryPolicy recorded{.sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); }};
  auto failed = replaceFile(blocked, "{}", {.retries = recorded});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("rename " + (dir / "a" / ".dir.json.").string()))
      << failed.error().text;
  EXPECT_NE(failed.error().text.find(" " + blocked + ": "), std::string::npos);
  // Tried 20 times, 100 ms apart, before giving up.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(20, std::chrono::milliseconds(100)));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a"), {}), 2);  // b and dir.json only
}

TEST(PlatformFiles, ReadGivesTheWholeFileOrSaysWhyNot) {
  const TempDir root;
  // Around the 64 KiB read chunk, and a file too big for one.
  const std::vector<std::size_t> sizes = {0, 1, 65535, 65536, 65537, std::size_t{3} << 20};
  for (const std::size_t size : sizes) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + i / 65536);
    root.put("f", bytes);
    const auto got = readFile(root.str() + "/f");
    ASSERT_TRUE(got) << size;
    EXPECT_TRUE(*got == bytes) << size;
  }
  fs::create_directories(root / "dir");
  const struct {
    const char* rel;
    Outcome expect;
  } failures[] = {{"missing", Outcome::notExist}, {"dir", Outcome::failed}};
  for (const auto& f : failures) {
    const auto got = readFile(root.str() + "/" + f.rel);
    EXPECT_EQ(outcomeOf(got), f.expect) << f.rel;
    if (!got) {
      EXPECT_NE(got.error().text.find(root.str() + "/" + f.rel), std::string::npos);
    }
  }
}

TEST(PlatformFiles, ListingIsSortedByteForByteWithTypesAndStatus) {
  const TempDir root;
  root.put("b", "bb");
  root.put("C", "");
  root.put("_", "1");
  // A multi-byte name sorts after every ASCII one.
  ASSERT_TRUE(createAndWrite(root.str() + "/\xc3\xa9", "e"));
  fs::create_directories(root / "dir");
  const auto plain = listDir(root.str());
  const auto full = listDir(root.str(), true);
  ASSERT_TRUE(plain && full);
  std::vector<std::string> got;
  for (const auto& e : *full) {
    std::string line = e.name + (e.isDir ? "/" : "");
    if (e.info) line += " " + std::to_string(e.info->size);
    got.push_back(line);
  }
  // Folders carry no status.
  const std::vector<std::string> want = {"C 0", "_ 1", "b 2", "dir/", "\xc3\xa9 1"};
  EXPECT_EQ(got, want);
  ASSERT_EQ(plain->size(), want.size());
  for (std::size_t i = 0; i < plain->size(); ++i) {
    EXPECT_EQ((*plain)[i].name, (*full)[i].name);
    EXPECT_FALSE((*plain)[i].info);
  }
  EXPECT_EQ(outcomeOf(listDir(root.str() + "/missing")), Outcome::notExist);
  EXPECT_EQ(outcomeOf(listDir(root.str() + "/b")), Outcome::failed);
}

}  // namespace
}  // namespace kelvane::platform
