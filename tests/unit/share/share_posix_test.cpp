// The shared folder against what only POSIX systems have in it: named
// pipes, sockets, links to devices, permission bits, the path length limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/linux/special_files.h"
#include "platform/linux/without_capabilities.h"
#include "share/messages.h"
#include "share/profiles.h"
#include "share/scan.h"
#include "share/share_service.h"
#include "share/write.h"
#include "share/write_told.h"
#include "test_support.h"

namespace kelvane::share {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The cached bytes of `path`, if it has an entry.
std::optional<std::string> cachedData(const FileCache& files, std::string_view path) {
  const DiskFile* file = files.find(path);
  if (file == nullptr) return std::nullopt;
  return std::string(file->data());
}

std::vector<std::string> scanNow(const TempDir& root, FileCache& files) {
  auto changed = scan(root.str(), files, std::chrono::system_clock::now());
  EXPECT_TRUE(changed) << (changed ? "" : changed.error().text);
  if (!changed) return {};
  return {changed->begin(), changed->end()};
}

TEST(Scan, PassesOverFilesThatAreNotRegularWithoutBlocking) {
  using namespace std::chrono_literals;
  TempDir root;
  root.put("g/a.json", "{}");
  root.put("g/z.json", "[1]");
  root.put("g/was-a-file.json", "[2]");
  FileCache files;
  EXPECT_EQ(scanNow(root, files).size(), 3u);

  // A named pipe opened for reading waits for a writer: one among the
  // profiles would hold up every scan, and so every panel, for good.
  const std::vector<fs::path> fifos = {root / "g/p.json", root / "g/sub/q.json",
                                       root / "g/was-a-file.json"};
  fs::remove(root / "g/was-a-file.json");
  for (const auto& fifo : fifos) testing::makeFifo(fifo);
  fs::create_symlink("p.json", root / "g/fifo-link.json");
  fs::create_symlink("/dev/null", root / "g/device-link.json");
  testing::makeSocketFile(root / "g/socket.json");

  const auto changed = testing::finishesWithin(5s, fifos, [&] { return scanNow(root, files); });
  // Whatever stands in a profile's place now is no profile: the old one is gone.
  EXPECT_EQ(changed, std::vector<std::string>{"g/was-a-file.json"});
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(cachedData(files, "g/a.json"), "{}");
  EXPECT_EQ(cachedData(files, "g/z.json"), "[1]");
  for (const auto& fifo : fifos) EXPECT_TRUE(fs::is_fifo(fifo)) << fifo;
}

using testing::withoutCapabilities;

TEST(Scan, KeepsTheEntriesBelowAFolderThatCannotBeListed) {
  TempDir root;
  root.put("listed/p.json", "{}");
  fs::create_directories(root / "unlisted" / "g");
  fs::permissions(root / "unlisted", fs::perms::none);

  FileCache files;
  files.put("unlisted/p.json", 1, 2, version("{}"), "{}");
  files.put("unlisted/g/q.json", 1, 2, version("[]"), "[]");
  files.put("listed/p.json", 1, 2, version("{}"), "{}");
  std::optional<platform::FileResult<PathList>> changed;
  withoutCapabilities([&] { changed = scan(root.str(), files, std::chrono::system_clock::now()); });
  fs::permissions(root / "unlisted", fs::perms::owner_all);
  ASSERT_TRUE(changed && *changed) << (*changed).error().text;
  EXPECT_EQ(std::vector<std::string>((*changed)->begin(), (*changed)->end()),
            std::vector<std::string>{});
  EXPECT_EQ(cachedData(files, "unlisted/p.json"), "{}");
  EXPECT_EQ(cachedData(files, "unlisted/g/q.json"), "[]");
  EXPECT_EQ(files.size(), 3u);
}

// Out of descriptors for a moment: the root's listing fails as an error
// that says so (never an empty tree), and a sub-folder that cannot be
// opened keeps its entries. Run in a child process, whose descriptor limit
// is its own.
TEST(Scan, ALackOfDescriptorsIsAnErrorOrKeepsTheEntriesNeverAnEmptyTree) {
  TempDir root;
  root.put("g/p.json", "{}");
  root.put("g/sub/q.json", "[]");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failed = 0;
    FileCache files;
    const auto now = std::chrono::system_clock::now();
    if (auto first = scan(root.str(), files, now); !first || first->size() != 2) failed |= 1;
    const rlimit few{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) failed |= 2;
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    // One left: enough to list the root, not to reach below it.
    ::close(held.back());
    if (auto kept = scan(root.str(), files, now); !kept || !kept->empty() || files.size() != 2) {
      failed |= 4;
    }
    (void)::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const auto none = scan(root.str(), files, now);
    if (none || !none.error().is(platform::FileError::Kind::transient) || files.size() != 2)
      failed |= 8;
    std::_Exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: first scan, 2: limit, 4: entries kept, 8: root error";
}

TEST(ApplyWrite, TargetsThatAreNotRegularFilesAreRefusedWithoutBlocking) {
  using namespace std::chrono_literals;
  TempDir root;
  root.put("g/keep.json", "{}");
  const std::vector<fs::path> fifos = {root / "g/p.json", root / "f"};
  for (const auto& fifo : fifos) testing::makeFifo(fifo);
  fs::create_symlink("p.json", root / "g/fifo-link.json");
  fs::create_symlink("/dev/null", root / "g/device-link.json");
  testing::makeSocketFile(root / "g/socket.json");
  fs::create_directories(root / "g/d.json");
  FileCache files;
  files.put("g/keep.json", 1, 2, version("{}"), "{}");
  const auto listing = [&] {
    std::vector<std::pair<std::string, fs::file_type>> entries;
    for (const auto& e : fs::recursive_directory_iterator(root.str())) {
      entries.emplace_back(e.path().string(), e.symlink_status().type());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  const auto tree = listing();
  const auto onDisk = [&](const std::string& rel) { return (root / rel).string(); };
  const auto message = [](int code) { return std::system_category().message(code); };
  struct Case {
    std::string path;
    std::string data;  // "" for a delete
    std::string error;
  };
  const std::vector<Case> cases = {
      {"g/p.json", "{}", "open " + onDisk("g/p.json") + ": Not a regular file"},
      {"g/p.json", "", "open " + onDisk("g/p.json") + ": Not a regular file"},
      // A link is no profile, whatever it names.
      {"g/fifo-link.json", "{}", std::string(kErrNotProfile)},
      {"g/device-link.json", "{}", std::string(kErrNotProfile)},
      {"g/socket.json", "{}", "open " + onDisk("g/socket.json") + ": " + message(ENXIO)},
      {"f/p.json", "{}", "open " + onDisk("f/p.json") + ": " + message(ENOTDIR)},
      {"g/d.json", "{}", "read " + onDisk("g/d.json") + ": " + message(EISDIR)},
  };
  for (const auto& c : cases) {
    ShareMsg request;
    request.ID = 3;
    request.Path = c.path;
    request.Data = c.data;
    const WriteOutcome out = testing::finishesWithin(5s, fifos, [&] {
      return testing::writeAndTell(FolderState::ok, root.str(), files, request);
    });
    EXPECT_EQ(out.reply, errorMsg(3, c.path, c.error)) << c.path;
    EXPECT_FALSE(out.notice) << c.path;
  }
  EXPECT_EQ(listing(), tree);  // every special file in place, no temporary file
  EXPECT_EQ(files.size(), 1u);
}

// Holds every descriptor the process may still open, under a lowered
// limit, the way a flood of connections would; all given back at the end.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  ~DescriptorsUsedUp() {
    for (const int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

TEST(ShareSession, RunningOutOfDescriptorsChangesNeitherTheStateNorTheCache) {
  TempDir dir;
  dir.put("Kelvane Overlay Profiles/g/p.json", "[1]");
  const std::string ok = testing::folder(dir.str(), FolderState::ok);
  testing::Service svc(dir.str());
  testing::Panel a(svc.server.address());
  testing::Panel observer(svc.server.address());
  a.send(R"({"op":"hello","sync":true})");
  EXPECT_EQ(a.take(3).size(), 3u);
  observer.send(R"({"op":"sync"})");
  EXPECT_EQ(observer.take(3).size(), 3u);
  {
    DescriptorsUsedUp used;
    // The refresh cannot list the folder: nothing is known, nothing changes.
    a.send(R"({"op":"hello"})");
    EXPECT_EQ(a.next(), ok);
    // The write says why it failed.
    a.send(R"({"op":"write","id":1,"path":"g/q.json","data":[1]})");
    const std::string reply = a.next();
    EXPECT_TRUE(reply.starts_with(R"({"error":"open )")) << reply;
    EXPECT_NE(reply.find("Too many open files"), std::string::npos) << reply;
  }
  EXPECT_TRUE(observer.quiet()) << "no folder message, no notice";
  // Descriptors back: the same cache, no snapshot sent again.
  a.send(R"({"op":"hello"})");
  EXPECT_EQ(a.next(), ok);
  a.send(R"({"op":"write","id":2,"path":"g/q.json","data":[1]})");
  EXPECT_EQ(a.next(), R"({"id":2,"op":"wrote","path":"g/q.json","v":")" + version("[1]") + R"("})");
  EXPECT_EQ(observer.next(),
            R"({"op":"changed","path":"g/q.json","v":")" + version("[1]") + R"(","data":[1]})");
  EXPECT_TRUE(observer.quiet());
}

}  // namespace
}  // namespace kelvane::share
