#include "share/write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "share/messages.h"
#include "share/profiles.h"
#include "share/scan.h"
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

struct Step {
  std::string request;
  std::string reply;
  std::string notice;  // "" when none
  std::string disk;    // content of the file afterwards, "-" when absent
};

// Runs write requests in turn against one profiles root and checks every
// reply, notice and the file on disk.
void run(const TempDir& root, FileCache& files, const std::string& file,
         const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    const auto request = json::decodeShareMsg(s.request);
    ASSERT_TRUE(request) << s.request;
    const WriteOutcome out = applyWrite(FolderState::ok, root.str(), files, *request);
    EXPECT_EQ(out.reply, s.reply) << s.request;
    EXPECT_EQ(out.notice.value_or(""), s.notice) << s.request;
    if (s.disk == "-") {
      EXPECT_FALSE(fs::exists(root / file)) << s.request;
    } else {
      EXPECT_EQ(root.get(file), s.disk) << s.request;
    }
  }
}

TEST(ApplyWrite, CreatesReplacesConflictsAndDeletes) {
  TempDir root;
  FileCache files;
  const std::string welcome = R"({"title":"Welcome","size":2})";
  const std::string goodbye = R"({"title":"Goodbye","size":3})";
  run(root, files, "show/lower-third.json",
      {
          {R"({"op":"write","id":7,"path":"show/lower-third.json","data":)" + welcome + "}",
           R"({"id":7,"op":"wrote","path":"show/lower-third.json","v":"b9c46a84da75a210"})",
           R"({"op":"changed","path":"show/lower-third.json","v":"b9c46a84da75a210","data":)" +
               welcome + "}",
           welcome},
          {R"({"op":"write","id":3,"path":"show/lower-third.json","base":"b9c46a84da75a210","data":)" +
               goodbye + "}",
           R"({"id":3,"op":"wrote","path":"show/lower-third.json","v":"09de500b6ed5e464"})",
           R"({"op":"changed","path":"show/lower-third.json","v":"09de500b6ed5e464","data":)" +
               goodbye + "}",
           goodbye},
          // Stale base: even invalid content is answered with the conflict.
          {R"({"op":"write","id":8,"path":"show/lower-third.json","base":"b9c46a84da75a210","data":"x"})",
           R"({"op":"conflict","id":8,"path":"show/lower-third.json","v":"09de500b6ed5e464","data":)" +
               goodbye + "}",
           "", goodbye},
          {R"({"op":"write","id":9,"path":"show/lower-third.json","base":"09de500b6ed5e464"})",
           R"({"id":9,"op":"wrote","path":"show/lower-third.json","v":null})",
           R"({"op":"changed","path":"show/lower-third.json","v":null,"data":null})", "-"},
          // Deleting what is not there still succeeds and is announced.
          {R"({"op":"write","path":"show/lower-third.json","data":null})",
           R"({"id":0,"op":"wrote","path":"show/lower-third.json","v":null})",
           R"({"op":"changed","path":"show/lower-third.json","v":null,"data":null})", "-"},
          // A create based on a version conflicts with nulls.
          {R"({"op":"write","id":5,"path":"show/lower-third.json","base":"09de500b6ed5e464","data":{}})",
           R"({"op":"conflict","id":5,"path":"show/lower-third.json","v":null,"data":null})", "",
           "-"},
          // Content is stored byte for byte, inner whitespace included.
          {"{\"op\":\"write\",\"id\":6,\"path\":\"show/lower-third.json\",\"base\":\"\",\"data\":  "
           "{ \"a\" :\n [1, 2] }  }",
           R"({"id":6,"op":"wrote","path":"show/lower-third.json","v":")" +
               version("{ \"a\" :\n [1, 2] }") + R"("})",
           R"({"op":"changed","path":"show/lower-third.json","v":")" +
               version("{ \"a\" :\n [1, 2] }") + "\",\"data\":{ \"a\" :\n [1, 2] }}",
           "{ \"a\" :\n [1, 2] }"},
      });
  EXPECT_TRUE(fs::exists(root / "show"));
  // The cache matches the disk, so a scan afterwards reports nothing.
  EXPECT_TRUE(scan(root.str(), files, std::chrono::system_clock::now())->empty());
}

TEST(ApplyWrite, ReportsTheFirstFailedCheckAndTouchesNothing) {
  TempDir root;
  root.put("g/p.json", "{}");
  FileCache files;
  struct Case {
    FolderState state;
    std::string request;
    std::string error;
  };
  const std::string v = version("{}");
  const std::vector<Case> cases = {
      {FolderState::missing, R"({"op":"write","id":1,"path":"../x","data":{}})",
       "The shared folder can't be reached"},
      {FolderState::none, R"({"op":"write","id":1,"path":"g/p.json","data":{}})",
       "The shared folder can't be reached"},
      {FolderState::ok, R"({"op":"write","id":1,"path":"../etc/x.json","data":{}})",
       "Not a profile file"},
      {FolderState::ok, R"({"op":"write","id":1,"path":"g\\p.json","data":{}})",
       "Not a profile file"},
      {FolderState::ok, R"({"op":"write","id":1,"path":"C:/g/p.json","data":{}})",
       "Not a profile file"},
      {FolderState::ok, R"({"op":"write","id":1,"path":"/g/p.json","data":{}})",
       "Not a profile file"},
      {FolderState::ok, R"({"op":"write","id":1,"path":"g/nul.json","data":{}})",
       "Not a profile file"},
      {FolderState::ok, R"({"op":"write","id":1,"path":"a/b/c/d.json","data":{}})",
       "Not a profile file"},
      {FolderState::ok,
       "{\"op\":\"write\",\"id\":1,\"path\":\"g/p.json\",\"base\":\"" + v + "\",\"data\":\"\xff\"}",
       "Not valid JSON"},
  };
  for (const auto& c : cases) {
    auto request = json::decodeShareMsg(c.request);
    ASSERT_TRUE(request) << c.request;
    const WriteOutcome out = applyWrite(c.state, root.str(), files, *request);
    EXPECT_NE(out.reply.find("\"error\":\"" + c.error + "\""), std::string::npos)
        << c.request << " -> " << out.reply;
    EXPECT_FALSE(out.notice);
  }
  // The request decoder only lets valid JSON through; the write checks again
  // for callers that build requests themselves.
  json::ShareMsg broken;
  broken.Path = "g/p.json";
  broken.Base = v;
  broken.Data = R"({"a":})";
  EXPECT_EQ(applyWrite(FolderState::ok, root.str(), files, broken).reply,
            R"({"error":"Not valid JSON","id":0,"op":"error","path":"g/p.json"})");
  EXPECT_EQ(root.get("g/p.json"), "{}");
  EXPECT_TRUE(files.empty());
  EXPECT_FALSE(fs::exists(root / "a"));
}

TEST(ApplyWrite, SizeLimitIsExactly48MiB) {
  TempDir root;
  FileCache files;
  std::string content(kMaxFileSize, ' ');
  content.front() = '0';
  json::ShareMsg request;
  request.Op = "write";
  request.Path = "g/big.json";
  request.Data = content;
  EXPECT_NE(applyWrite(FolderState::ok, root.str(), files, request).reply.find("\"op\":\"wrote\""),
            std::string::npos);
  EXPECT_EQ(fs::file_size(root / "g/big.json"), static_cast<std::uintmax_t>(kMaxFileSize));
  request.Base = version(content);
  request.Data.push_back(' ');
  EXPECT_EQ(applyWrite(FolderState::ok, root.str(), files, request).reply,
            R"({"error":"Too big for the shared folder","id":0,"op":"error","path":"g/big.json"})");
}

TEST(ApplyWrite, ConflictBringsTheCacheToTheDiskAndTellsTheOthers) {
  TempDir root;
  FileCache files;
  root.put("g/p.json", R"({"n":1})");
  scan(root.str(), files, std::chrono::system_clock::now());
  root.put("g/p.json", R"({"n":2})");  // changed by another program
  auto request = *json::decodeShareMsg(R"({"op":"write","id":4,"path":"g/p.json","data":{}})");
  WriteOutcome out = applyWrite(FolderState::ok, root.str(), files, request);
  EXPECT_EQ(out.reply, R"({"op":"conflict","id":4,"path":"g/p.json","v":")" +
                           version(R"({"n":2})") + R"(","data":{"n":2}})");
  EXPECT_EQ(out.notice.value_or(""), R"({"op":"changed","path":"g/p.json","v":")" +
                                         version(R"({"n":2})") + R"(","data":{"n":2}})");
  EXPECT_EQ(cachedData(files, "g/p.json"), R"({"n":2})");
  // Nothing new to tell the second time.
  EXPECT_FALSE(applyWrite(FolderState::ok, root.str(), files, request).notice);

  fs::remove(root / "g/p.json");
  request.Base = version(R"({"n":2})");
  out = applyWrite(FolderState::ok, root.str(), files, request);
  EXPECT_EQ(out.reply, R"({"op":"conflict","id":4,"path":"g/p.json","v":null,"data":null})");
  EXPECT_EQ(out.notice.value_or(""), R"({"op":"changed","path":"g/p.json","v":null,"data":null})");
  EXPECT_FALSE(files.contains("g/p.json"));
}

TEST(ApplyWrite, InvalidFileOnDiskCannotBeReplacedOrDeleted) {
  TempDir root;
  FileCache files;
  root.put("g/p.json", "{}");
  scan(root.str(), files, std::chrono::system_clock::now());
  root.put("g/p.json", "{broken");
  // The panel only ever saw the last valid version.
  for (const std::string& req :
       {R"({"op":"write","id":1,"path":"g/p.json","base":")" + version("{}") + R"(","data":[]})",
        R"({"op":"write","id":1,"path":"g/p.json","base":")" + version("{}") + R"("})"}) {
    const WriteOutcome out =
        applyWrite(FolderState::ok, root.str(), files, *json::decodeShareMsg(req));
    EXPECT_EQ(out.reply, R"({"op":"conflict","id":1,"path":"g/p.json","v":null,"data":null})");
    EXPECT_FALSE(out.notice);
    EXPECT_EQ(root.get("g/p.json"), "{broken");
    EXPECT_EQ(cachedData(files, "g/p.json"), "{}");
  }
}

TEST(ApplyWrite, DeletePrunesEmptiedFoldersButNeverTheRoot) {
  TempDir root;
  root.put("show/scenes/intro.json", "{}");
  FileCache files;
  const auto request = *json::decodeShareMsg(
      R"({"op":"write","id":1,"path":"show/scenes/intro.json","base":")" + version("{}") + "\"}");
  EXPECT_EQ(applyWrite(FolderState::ok, root.str(), files, request).reply,
            R"({"id":1,"op":"wrote","path":"show/scenes/intro.json","v":null})");
  EXPECT_FALSE(fs::exists(root / "show"));
  EXPECT_TRUE(fs::exists(root.str()));
}

TEST(WriteAtomic, ReplacesWholeAndCleansUpOnFailure) {
  TempDir dir;
  const std::string target = (dir / "a/b/p.json").string();
  ASSERT_TRUE(writeAtomic(target, "old"));
  ASSERT_TRUE(writeAtomic(target, "new", Durability::noFlush));
  EXPECT_EQ(dir.get("a/b/p.json"), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a/b"), {}), 1);

  // A folder in the target's place makes the rename fail every time.
  const std::string blocked = (dir / "a" / "dir.json").string();
  fs::create_directories(blocked + "/inside");
  std::vector<std::chrono::milliseconds> pauses;
  const RetryPolicy recorded{.sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); }};
  auto failed = writeAtomic(blocked, "{}", Durability::flush, recorded);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("rename " + (dir / "a" / ".dir.json.").string()))
      << failed.error().text;
  EXPECT_NE(failed.error().text.find(" " + blocked + ": "), std::string::npos);
  // Tried 20 times, 100 ms apart, before giving up.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(20, std::chrono::milliseconds(100)));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a"), {}), 2);  // b and dir.json only
}

}  // namespace
}  // namespace kelvane::share
