#include "share/write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <system_error>

#include "platform/after_read.h"
#include "share/messages.h"
#include "share/profiles.h"
#include "share/requests.h"
#include "share/scan.h"
#include "share/write_told.h"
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
    const auto request = decodeShareMsg(s.request);
    ASSERT_TRUE(request) << s.request;
    const WriteOutcome out = testing::writeAndTell(FolderState::ok, root.str(), files, *request);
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
    auto request = decodeShareMsg(c.request);
    ASSERT_TRUE(request) << c.request;
    const WriteOutcome out = testing::writeAndTell(c.state, root.str(), files, *request);
    EXPECT_NE(out.reply.str().find("\"error\":\"" + c.error + "\""), std::string::npos)
        << c.request << " -> " << out.reply;
    EXPECT_FALSE(out.notice);
  }
  // The request decoder only lets valid JSON through; the write checks again
  // for callers that build requests themselves.
  ShareMsg broken;
  broken.Path = "g/p.json";
  broken.Base = v;
  broken.Data = R"({"a":})";
  EXPECT_EQ(testing::writeAndTell(FolderState::ok, root.str(), files, broken).reply,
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
  ShareMsg request;
  request.Op = "write";
  request.Path = "g/big.json";
  request.Data = content;
  EXPECT_NE(testing::writeAndTell(FolderState::ok, root.str(), files, request)
                .reply.str()
                .find("\"op\":\"wrote\""),
            std::string::npos);
  EXPECT_EQ(fs::file_size(root / "g/big.json"), static_cast<std::uintmax_t>(kMaxFileSize));
  request.Base = version(content);
  request.Data.push_back(' ');
  EXPECT_EQ(testing::writeAndTell(FolderState::ok, root.str(), files, request).reply,
            R"({"error":"Too big for the shared folder","id":0,"op":"error","path":"g/big.json"})");
}

TEST(ApplyWrite, ConflictBringsTheCacheToTheDiskAndTellsTheOthers) {
  TempDir root;
  FileCache files;
  root.put("g/p.json", R"({"n":1})");
  scan(root.str(), files, std::chrono::system_clock::now());
  root.put("g/p.json", R"({"n":2})");  // changed by another program
  auto request = *decodeShareMsg(R"({"op":"write","id":4,"path":"g/p.json","data":{}})");
  WriteOutcome out = testing::writeAndTell(FolderState::ok, root.str(), files, request);
  EXPECT_EQ(out.reply, R"({"op":"conflict","id":4,"path":"g/p.json","v":")" +
                           version(R"({"n":2})") + R"(","data":{"n":2}})");
  EXPECT_EQ(out.notice.value_or(""), R"({"op":"changed","path":"g/p.json","v":")" +
                                         version(R"({"n":2})") + R"(","data":{"n":2}})");
  EXPECT_EQ(cachedData(files, "g/p.json"), R"({"n":2})");
  // Nothing new to tell the second time.
  EXPECT_FALSE(testing::writeAndTell(FolderState::ok, root.str(), files, request).notice);

  fs::remove(root / "g/p.json");
  request.Base = version(R"({"n":2})");
  out = testing::writeAndTell(FolderState::ok, root.str(), files, request);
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
        testing::writeAndTell(FolderState::ok, root.str(), files, *decodeShareMsg(req));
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
  const auto request = *decodeShareMsg(
      R"({"op":"write","id":1,"path":"show/scenes/intro.json","base":")" + version("{}") + "\"}");
  EXPECT_EQ(testing::writeAndTell(FolderState::ok, root.str(), files, request).reply,
            R"({"id":1,"op":"wrote","path":"show/scenes/intro.json","v":null})");
  EXPECT_FALSE(fs::exists(root / "show"));
  EXPECT_TRUE(fs::exists(root.str()));
}

// Every file and folder below `dir`, links as "-> target", so a test can
// tell that nothing there was read into the cache, made, changed or removed.
std::map<std::string, std::string> treeBelow(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), dir).generic_string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).generic_string();
    } else if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// True when the OS lets this process make symbolic links (Windows asks for
// a right or developer mode).
bool canLink(const fs::path& at) {
  std::error_code ec;
  fs::create_symlink(at / "missing", at / "probe", ec);
  if (ec) return false;
  fs::remove(at / "probe");
  return true;
}

TEST(ApplyWrite, LinksBelowTheRootAreNoProfilesAndAreNeverWrittenThrough) {
  const std::string secret = R"({"secret":1})";
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& outside)> setup;
    std::string path;                 // the profile path written to
    std::optional<std::string> base;  // the version the panel names
    std::string data;                 // "" for a delete
  };
  const auto fileLink = [](const char* link, const char* to) {
    return [=](const fs::path& root, const fs::path& outside) {
      fs::create_directories(root / "g");
      fs::create_symlink(outside / to, root / link);
    };
  };
  const auto folderLink = [](const char* link) {
    return [=](const fs::path& root, const fs::path& outside) {
      fs::create_directories((root / link).parent_path());
      fs::create_directory_symlink(outside / "dir", root / link);
    };
  };
  const std::vector<Case> cases = {
      {"file link, replaced", fileLink("g/link.json", "secret.json"), "g/link.json",
       version(secret), "{}"},
      {"file link, deleted", fileLink("g/link.json", "secret.json"), "g/link.json", version(secret),
       ""},
      {"file link, created", fileLink("g/link.json", "secret.json"), "g/link.json", std::nullopt,
       "{}"},
      {"folder link, file replaced", folderLink("ext"), "ext/config.json", version(secret), "{}"},
      {"folder link, file created", folderLink("ext"), "ext/planted.json", std::nullopt, "{}"},
      {"folder link, file deleted", folderLink("ext"), "ext/config.json", version(secret), ""},
      {"second-level folder link", folderLink("g/sub"), "g/sub/planted.json", std::nullopt, "{}"},
      {"dangling link, created", fileLink("g/dangling.json", "planted.json"), "g/dangling.json",
       std::nullopt, "{}"},
      {"link to a profile inside the root",
       [](const fs::path& root, const fs::path&) {
         fs::create_symlink(root / "g" / "p.json", root / "g" / "alias.json");
       },
       "g/alias.json", version("{}"), "[1]"},
  };
  TempDir base;
  if (!canLink(base / "")) GTEST_SKIP() << "this process cannot make symbolic links";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = base / c.name;
    const fs::path outside = base / (std::string(c.name) + " outside");
    fs::create_directories(outside / "dir");
    std::ofstream(outside / "secret.json", std::ios::binary) << secret;
    std::ofstream(outside / "dir" / "config.json", std::ios::binary) << secret;
    fs::create_directories(root / "g");
    std::ofstream(root / "g" / "p.json", std::ios::binary) << "{}";
    c.setup(root, outside);
    const auto outsideBefore = treeBelow(outside);
    const auto rootBefore = treeBelow(root);

    FileCache files;
    auto changed = scan(root.string(), files, std::chrono::system_clock::now());
    ASSERT_TRUE(changed);
    EXPECT_EQ(std::vector<std::string>(changed->begin(), changed->end()),
              std::vector<std::string>{"g/p.json"});

    ShareMsg request;
    request.Op = "write";
    request.ID = 1;
    request.Path = c.path;
    request.Base = c.base;
    request.Data = c.data;
    const WriteOutcome out = testing::writeAndTell(FolderState::ok, root.string(), files, request);
    EXPECT_EQ(out.reply, errorMsg(1, c.path, kErrNotProfile));
    EXPECT_FALSE(out.notice);
    EXPECT_EQ(treeBelow(outside), outsideBefore);
    EXPECT_EQ(treeBelow(root), rootBefore);
    EXPECT_EQ(files.size(), 1u);
  }
}

TEST(ApplyWrite, AFolderSwappedForALinkDuringAWriteLeadsNowhereOutside) {
  TempDir base;
  if (!canLink(base / "")) GTEST_SKIP() << "this process cannot make symbolic links";
  const fs::path root = base / "root", outside = base / "outside";
  fs::create_directories(root / "g");
  fs::create_directories(outside);
  std::ofstream(root / "g" / "p.json", std::ios::binary) << "{}";
  std::ofstream(outside / "p.json", std::ios::binary) << R"({"secret":1})";
  FileCache files;
  ASSERT_TRUE(scan(root.string(), files, std::chrono::system_clock::now()));
  const auto outsideBefore = treeBelow(outside);
  // Between the version check and the rename, the group folder is moved
  // away and a link to a folder outside takes its name.
  const auto swap = [&] {
    fs::rename(root / "g", root / "moved");
    fs::create_directory_symlink(outside, root / "g");
  };
  const auto request = *decodeShareMsg(R"({"op":"write","id":2,"path":"g/p.json","base":")" +
                                       version("{}") + R"(","data":[2]})");
  const WriteOutcome out = testing::writeAndTell(FolderState::ok, root.string(), files, request,
                                                 Durability::noFlush, {}, swap);
  // The folder that was checked is the one written in, wherever it went.
  EXPECT_EQ(out.reply, wroteMsg(2, "g/p.json", version("[2]")));
  EXPECT_EQ(treeBelow(outside), outsideBefore);
  EXPECT_EQ(treeBelow(root / "moved"), (std::map<std::string, std::string>{{"p.json", "[2]"}}));
  // Now the path crosses the link: no read, no write, no removal.
  for (const std::string data : {"[3]", ""}) {
    ShareMsg again = request;
    again.Base = version("[2]");
    again.Data = data;
    EXPECT_EQ(testing::writeAndTell(FolderState::ok, root.string(), files, again).reply,
              errorMsg(2, "g/p.json", kErrNotProfile));
  }
  EXPECT_EQ(treeBelow(outside), outsideBefore);
}

// Another program's save lands between the version check and the replace
// (or removal): the panel gets a conflict with that save, and it stays.
TEST(ApplyWrite, AChangeBetweenTheCheckAndTheReplaceIsAConflictNeverAnOverwrite) {
  const std::string mine = R"({"n":1})", theirs = R"({"n":9})";
  struct Case {
    const char* name;
    bool recent;       // the file was saved just now, not an hour ago
    bool exists;       // a file is there before the write
    std::string data;  // what the panel writes, "" for a delete
    // What the other program does right before the change, in `dir`.
    std::function<void(const fs::path& file)> other;
    std::optional<std::string> after;  // the file afterwards, none: absent
    bool conflict;
    // A stale write checked the file first, so this one is checked against
    // the cache alone.
    bool proven = false;
  };
  const auto replacedByRename = [&](const fs::path& file) {
    std::ofstream(file.parent_path() / "other.tmp", std::ios::binary) << theirs;
    fs::rename(file.parent_path() / "other.tmp", file);
  };
  const auto writtenInPlace = [&](const fs::path& file) {
    std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << theirs;
  };
  // Same size and the time put back: only the content tells.
  const auto writtenInPlaceKeepingTime = [&](const fs::path& file) {
    const auto mod = fs::last_write_time(file);
    std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << theirs;
    fs::last_write_time(file, mod);
  };
  const auto deleted = [](const fs::path& file) { fs::remove(file); };
  const auto nothing = [](const fs::path&) {};
  const std::vector<Case> cases = {
      {"replaced by rename", false, true, "[2]", replacedByRename, theirs, true},
      {"written in place", false, true, "[2]", writtenInPlace, theirs, true},
      {"written in place within the same time", true, true, "[2]", writtenInPlaceKeepingTime,
       theirs, true},
      {"deleted", false, true, "[2]", deleted, std::nullopt, true},
      {"created where none was", false, false, "[2]", replacedByRename, theirs, true},
      {"unchanged", false, true, "[2]", nothing, "[2]", false},
      {"unchanged, saved just now", true, true, "[2]", nothing, "[2]", false},
      {"created, nothing else there", false, false, "[2]", nothing, "[2]", false},
      {"delete, replaced by rename", false, true, "", replacedByRename, theirs, true},
      {"delete, written in place within the same time", true, true, "", writtenInPlaceKeepingTime,
       theirs, true},
      {"delete, unchanged", false, true, "", nothing, std::nullopt, false},
      // Gone already: what the delete was for.
      {"delete, deleted meanwhile", false, true, "", deleted, std::nullopt, false},
      {"proven, replaced by rename", false, true, "[2]", replacedByRename, theirs, true, true},
      {"proven, written in place", false, true, "[2]", writtenInPlace, theirs, true, true},
      {"proven, deleted", false, true, "[2]", deleted, std::nullopt, true, true},
      {"proven, unchanged", false, true, "[2]", nothing, "[2]", false, true},
      {"proven, delete, replaced by rename", false, true, "", replacedByRename, theirs, true, true},
      {"proven, delete, unchanged", false, true, "", nothing, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path file = root / "g/p.json";
    fs::create_directories(root / "g");
    root.put("g/keep.json", "{}");  // keeps the folder from being pruned
    if (c.exists) {
      root.put("g/p.json", mine);
      if (!c.recent)
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    FileCache files;
    ASSERT_TRUE(scan(root.str(), files, std::chrono::system_clock::now()));
    ShareMsg request;
    request.Op = "write";
    request.ID = 3;
    request.Path = "g/p.json";
    if (c.proven) {
      request.Base = version("stale");
      request.Data = "[1]";
      ASSERT_EQ(testing::writeAndTell(FolderState::ok, root.str(), files, request).reply,
                conflictMsg(3, "g/p.json", files.find("g/p.json")));
    }
    if (c.exists) request.Base = version(mine);
    request.Data = c.data;
    int calls = 0;
    const WriteOutcome out = testing::writeAndTell(FolderState::ok, root.str(), files, request,
                                                   Durability::noFlush, {}, [&] {
                                                     ++calls;
                                                     c.other(file);
                                                   });
    EXPECT_EQ(calls, 1);
    if (c.conflict) {
      const DiskFile* now = files.find("g/p.json");
      EXPECT_EQ(out.reply, conflictMsg(3, "g/p.json", now));
      EXPECT_EQ(now ? std::optional<std::string>(now->data()) : std::nullopt, c.after);
    } else {
      EXPECT_EQ(out.reply, c.data.empty() ? wroteMsg(3, "g/p.json", "")
                                          : wroteMsg(3, "g/p.json", version(c.data)));
    }
    EXPECT_EQ(fs::exists(file) ? std::optional<std::string>(root.get("g/p.json")) : std::nullopt,
              c.after);
    // Nothing else in the folder: no temporary file stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "g"), {}), c.after ? 2 : 1);
  }
}

// The version in a reply ("v"), none for null.
std::optional<std::string> replyVersion(const std::string& reply) {
  const auto at = reply.find("\"v\":\"");
  if (at == std::string::npos) return std::nullopt;
  return reply.substr(at + 5, DiskFile::kVersionSize);
}

// Another program saves the instant after a step of ours that touches the
// file. Its save is never lost, the cache never takes our bytes for its
// file (so the next walk brings the cache to the disk), and a save based
// on what the writer was shown is a conflict.
TEST(ApplyWrite, AnOutsideSaveRightAfterAnyStepOfOursStaysAndReachesTheCache) {
  // Large enough that reading and hashing take a while, so that a save
  // that follows a read lands before the write has finished with the file.
  const std::string mine = R"({"n":1,"pad":")" + std::string(1 << 20, 'm') + "\"}";
  const std::string theirs = R"({"n":99,"pad":")" + std::string((1 << 20) + 5, 't') + "\"}";
  const std::string stale = version("[0]");
  using platform::Step;
  enum class After { read, setAside, swapped, checked, removed };
  constexpr const char* kAfterNames[] = {"read", "set aside", "swapped", "checked", "removed"};
  struct Op {
    const char* name;
    bool exists;
    std::optional<std::string> base;
    std::string data;
    std::vector<After> steps;  // the steps of ours it goes through
  };
  const std::vector<Op> ops = {
      {"replace",
       true,
       version(mine),
       "[2]",
       {After::read, After::swapped, After::checked, After::removed}},
      {"create", false, std::nullopt, "[2]", {After::swapped}},
      {"delete",
       true,
       version(mine),
       "",
       {After::read, After::setAside, After::checked, After::removed}},
      {"conflict", true, stale, "[2]", {After::read}},
  };
  const auto stepOf = [](After after) {
    switch (after) {
      case After::setAside:
        return Step::setAside;
      case After::swapped:
        return Step::swapped;
      case After::checked:
        return Step::checked;
      default:
        return Step::removed;
    }
  };
  for (const auto& op : ops) {
    for (const After after : op.steps) {
      for (const bool recent : {false, true}) {
        SCOPED_TRACE(std::string(op.name) + ", after " + kAfterNames[static_cast<int>(after)] +
                     (recent ? ", saved just now" : ", saved an hour ago"));
        TempDir root;
        const fs::path file = root / "g/p.json";
        fs::create_directories(root / "g");
        root.put("g/keep.json", "{}");  // keeps the folder from being pruned
        if (op.exists) {
          root.put("g/p.json", mine);
          if (!recent)
            fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
        }
        FileCache files;
        ASSERT_TRUE(scan(root.str(), files, std::chrono::system_clock::now()));

        // Written before, so that the save itself is one quick rename.
        std::ofstream(root / "g/other.part", std::ios::binary) << theirs;
        std::atomic<int> saves = 0;
        const auto save = [&] {
          if (saves++ == 0) fs::rename(root / "g/other.part", file);
        };
        std::unique_ptr<testing::AfterRead> watch;
        if (after == After::read) {
          watch = testing::AfterRead::start(root / "g", "p.json", save);
          if (!watch) continue;  // this OS does not report reads
        }
        ShareMsg request;
        request.Op = "write";
        request.ID = 4;
        request.Path = "g/p.json";
        request.Base = op.base;
        request.Data = op.data;
        const WriteOutcome out =
            testing::writeAndTell(FolderState::ok, root.str(), files, request, Durability::noFlush,
                                  {}, {}, [&](Step step) {
                                    if (after != After::read && step == stepOf(after)) save();
                                  });
        watch.reset();
        ASSERT_EQ(saves, 1) << out.reply;

        EXPECT_EQ(root.get("g/p.json"), theirs) << out.reply;
        EXPECT_EQ(std::distance(fs::directory_iterator(root / "g"), {}), 2);
        ASSERT_TRUE(scan(root.str(), files, std::chrono::system_clock::now()));
        EXPECT_EQ(cachedData(files, "g/p.json"), theirs) << out.reply;
        ShareMsg shown = request;
        shown.ID = 5;
        shown.Base = replyVersion(out.reply.str());
        shown.Data = "[3]";
        // Unless the writer was shown the other save (its conflict came after it).
        if (shown.Base != version(theirs)) {
          const WriteOutcome again =
              testing::writeAndTell(FolderState::ok, root.str(), files, shown);
          EXPECT_EQ(again.reply, conflictMsg(5, "g/p.json", files.find("g/p.json")));
          EXPECT_EQ(root.get("g/p.json"), theirs);
        }
      }
    }
  }
}

// A stale write reads the file and proves the cache entry by the file's
// identity; a later check of the same file compares identities and reads
// nothing. A change that keeps the identity (same size, time and file, put
// back on purpose) shows what was read: a read finds the new content and the
// write lands, the cache alone still holds the old one and answers a conflict.
TEST(ApplyWrite, AFileUnchangedSinceItsLastCheckIsNotReadAgain) {
  const std::string mine = R"({"n":1})", theirs = R"({"n":9})";
  const auto inPlaceKeepingIdentity = [&](const fs::path& file) {
    const auto mod = fs::last_write_time(file);
    std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << theirs;
    fs::last_write_time(file, mod);
  };
  const auto renamedKeepingTime = [&](const fs::path& file) {
    const auto mod = fs::last_write_time(file);
    std::ofstream(file.parent_path() / "other.tmp", std::ios::binary) << theirs;
    fs::last_write_time(file.parent_path() / "other.tmp", mod);
    fs::rename(file.parent_path() / "other.tmp", file);
  };
  const auto inPlace = [&](const fs::path& file) {
    std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << theirs;
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  };
  struct Case {
    const char* name;
    bool checked;  // a stale write checked the file before
    bool recent;   // saved just now, not an hour ago
    std::function<void(const fs::path&)> change;
    bool read;
  };
  const std::vector<Case> cases = {
      {"checked, identity kept", true, false, inPlaceKeepingIdentity, false},
      {"checked within the same time", true, true, inPlaceKeepingIdentity, true},
      {"never checked, only scanned", false, false, inPlaceKeepingIdentity, true},
      {"checked, another file renamed in", true, false, renamedKeepingTime, true},
      {"checked, its time moved", true, false, inPlace, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path file = root / "g/p.json";
    root.put("g/p.json", mine);
    if (!c.recent) {
      fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    FileCache files;
    ASSERT_TRUE(scan(root.str(), files, std::chrono::system_clock::now()));
    ShareMsg request;
    request.Op = "write";
    request.ID = 4;
    request.Path = "g/p.json";
    request.Data = "[2]";
    if (c.checked) {
      request.Base = version("stale");
      const WriteOutcome stale = testing::writeAndTell(FolderState::ok, root.str(), files, request);
      EXPECT_EQ(stale.reply, conflictMsg(4, "g/p.json", files.find("g/p.json")));
      EXPECT_FALSE(stale.notice);
    }
    c.change(file);
    request.Base = version(theirs);
    const WriteOutcome out = testing::writeAndTell(FolderState::ok, root.str(), files, request);
    if (c.read) {
      EXPECT_EQ(out.reply, wroteMsg(4, "g/p.json", version("[2]")));
      EXPECT_EQ(root.get("g/p.json"), "[2]");
    } else {
      EXPECT_EQ(out.reply, conflictMsg(4, "g/p.json", files.find("g/p.json")));
      EXPECT_EQ(cachedData(files, "g/p.json"), mine);
      EXPECT_EQ(root.get("g/p.json"), theirs);
    }
  }
}

// The writer has gone: a stale write builds no reply, a good one still lands
// and is announced.
TEST(ApplyWrite, AWriteWithoutAnAnswerStillLands) {
  TempDir root;
  root.put("g/p.json", "[1]");
  FileCache files;
  ASSERT_TRUE(scan(root.str(), files, std::chrono::system_clock::now()));
  ShareMsg request;
  request.Op = "write";
  request.ID = 5;
  request.Path = "g/p.json";
  request.Base = version("[0]");
  request.Data = "[2]";
  const auto unanswered = [&] {
    return writeMessages(
        request, applyWrite(FolderState::ok, root.str(), files, request, Durability::noFlush),
        false);
  };
  WriteOutcome out = unanswered();
  EXPECT_EQ(out.reply, "");
  EXPECT_FALSE(out.notice);
  EXPECT_EQ(root.get("g/p.json"), "[1]");
  request.Base = version("[1]");
  out = unanswered();
  EXPECT_EQ(out.notice, changedMsg("g/p.json", files.find("g/p.json")));
  EXPECT_EQ(root.get("g/p.json"), "[2]");
}

// What a write did, before anything is told to the panels: the kind, the
// cache entry it leaves (none for a removed or absent file) and whether the
// cache's view of the file changed.
TEST(ApplyWrite, SaysWhatHappenedAndWhetherTheCacheChanged) {
  TempDir root;
  root.put("g/p.json", "[1]");
  FileCache files;
  ASSERT_TRUE(scan(root.str(), files, std::chrono::system_clock::now()));
  struct Case {
    std::string path;
    std::optional<std::string> base;
    std::string data;
    WriteKind kind;
    bool changed;
    std::optional<std::string> entry;  // the entry's bytes; none: no entry
    std::string error;
  };
  const Case cases[] = {
      {"g/p.json", version("[0]"), "[2]", WriteKind::conflict, false, "[1]", ""},
      {"g/p.json", version("[1]"), "[2]", WriteKind::wrote, true, "[2]", ""},
      {"g/q.json", std::nullopt, "{", WriteKind::refused, false, std::nullopt,
       std::string(kErrNotJson)},
      {"p.json", std::nullopt, "[]", WriteKind::refused, false, std::nullopt,
       std::string(kErrNotProfile)},
      {"g/p.json", version("[2]"), "", WriteKind::wrote, true, std::nullopt, ""},
      {"g/p.json", version("[2]"), "", WriteKind::conflict, false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ShareMsg request;
    request.ID = 1;
    request.Path = c.path;
    request.Base = c.base;
    request.Data = c.data;
    const WriteResult result =
        applyWrite(FolderState::ok, root.str(), files, request, Durability::noFlush);
    SCOPED_TRACE(c.path + " " + c.data);
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(result.changed, c.changed);
    EXPECT_EQ(
        result.entry ? std::optional<std::string>(std::string(result.entry->data())) : std::nullopt,
        c.entry);
    EXPECT_EQ(result.entry, files.find(c.path));
    EXPECT_EQ(result.error, c.error);
  }
}

}  // namespace
}  // namespace kelvane::share
