// The shared folder in process: the tree of profiles, a refresh with nothing
// changed against a bare walk of the same two levels, the first full scan
// against `cat` of the same files, and profile writes with and without the
// flush before the rename.
// Usage:
//   bench_folder make-tree ROOT [FILES]   writes the tree below ROOT
//   bench_folder scan ROOT [ROUNDS]        refresh, walk, first scan, cat
//   bench_folder writes DIR [COUNT]        applyWrite with and without flush
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "share/messages.h"
#include "share/profiles.h"
#include "share/scan.h"
#include "share/write.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// 100 groups of 100 profiles each: 80 in the group folder, 10 in each of two
// second-level folders.
void makeTree(const std::string& root, int files) {
  const int groups = 100;
  const int perGroup = files / groups;
  double bytes = 0;
  int made = 0;
  for (int g = 0; g < groups; ++g) {
    char group[32];
    std::snprintf(group, sizeof group, "group-%02d", g);
    for (int f = 0; f < perGroup; ++f) {
      fs::path dir = fs::path(root) / group;
      if (f >= perGroup - 20) dir /= f >= perGroup - 10 ? "layouts" : "scenes";
      fs::create_directories(dir);
      char name[32];
      std::snprintf(name, sizeof name, "profile-%03d.json", f);
      const std::string data = bench::profileJson(g * 1000 + f, 900 + (f * 37) % 250);
      std::ofstream(dir / name, std::ios::binary) << data;
      bytes += static_cast<double>(data.size());
      ++made;
    }
  }
  bench::result("tree.files", made);
  bench::result("tree.bytes", bytes);
}

// The limit of a refresh: list the same two levels and query each file's
// status, relative to an open folder, with nothing kept.
std::size_t walkDir(int parent, const char* name, int level, std::vector<std::string>* paths,
                    const std::string& rel) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* dir = ::fdopendir(fd);
  std::size_t files = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string child = rel.empty() ? e->d_name : rel + "/" + e->d_name;
    if (e->d_type == DT_DIR) {
      if (level < 2) files += walkDir(::dirfd(dir), e->d_name, level + 1, paths, child);
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      ++files;
      if (paths != nullptr) paths->push_back(child);
    }
  }
  ::closedir(dir);
  return files;
}

std::size_t bareWalk(const std::string& root, std::vector<std::string>* paths = nullptr) {
  return walkDir(AT_FDCWD, root.c_str(), 0, paths, "");
}

// CPU seconds of one `cat` process over every file, its output thrown away.
double catAll(const std::string& root, const std::vector<std::string>& paths) {
  std::vector<char*> argv;
  static char cat[] = "cat";
  argv.push_back(cat);
  for (const auto& p : paths) argv.push_back(const_cast<char*>(p.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ) != 0) bench::fail("cat");
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  const double t = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::fail("cat failed");
  return t;
}

void scanBench(const std::string& root, int rounds) {
  using kelvane::share::FileCache;
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> paths;
  const std::size_t files = bareWalk(root, &paths);

  // Warm the page and directory caches for every contender alike.
  (void)catAll(root, paths);
  std::vector<double> walk, refresh, first, cat;
  FileCache cache;
  const std::size_t heapBefore = mallinfo2().uordblks;
  if (!kelvane::share::scan(root, cache, now)) bench::fail("scan");
  const std::size_t heapAfter = mallinfo2().uordblks;
  if (cache.size() != files) bench::fail("scan did not cache every file");
  double fileBytes = 0;
  for (const auto& entry : cache) fileBytes += static_cast<double>(entry->data().size());

  for (int r = 0; r < rounds; ++r) {
    double start = bench::threadCpuNow();
    if (bareWalk(root) != files) bench::fail("walk count");
    walk.push_back(bench::threadCpuNow() - start);

    start = bench::threadCpuNow();
    auto changed = kelvane::share::scan(root, cache, now);
    refresh.push_back(bench::threadCpuNow() - start);
    if (!changed || !changed->empty()) bench::fail("refresh saw changes");
  }
  for (int r = 0; r < std::max(3, rounds / 3); ++r) {
    FileCache fresh;
    const double start = bench::threadCpuNow();
    (void)kelvane::share::scan(root, fresh, now);
    first.push_back(bench::threadCpuNow() - start);
    cat.push_back(catAll(root, paths));
  }
  bench::result("folder.files", static_cast<double>(files));
  bench::result("folder.walk_ms", bench::median(walk) * 1e3);
  bench::result("folder.refresh_ms", bench::median(refresh) * 1e3);
  bench::result("folder.first_scan_ms", bench::median(first) * 1e3);
  bench::result("folder.cat_ms", bench::median(cat) * 1e3);
  bench::result("folder.cache_heap_bytes", static_cast<double>(heapAfter - heapBefore));
  bench::result("folder.cache_file_bytes", fileBytes);
}

void writesBench(const std::string& dir, int count) {
  using kelvane::share::Durability;
  const std::string root = kelvane::share::profilesRoot(dir);
  kelvane::share::FileCache cache;
  std::string base;
  std::vector<double> times[2];
  for (int i = 0; i < 2 * count; ++i) {
    const Durability d = i % 2 == 0 ? Durability::flush : Durability::noFlush;
    kelvane::share::ShareMsg msg;
    msg.Op = "write";
    msg.ID = i;
    msg.Path = "bench/write-test.json";
    if (!base.empty()) msg.Base = base;
    msg.Data = bench::profileJson(i, 2048);
    const auto start = bench::Clock::now();
    const auto outcome = kelvane::share::writeMessages(
        msg, kelvane::share::applyWrite(kelvane::share::FolderState::ok, root, cache, msg, d));
    times[i % 2].push_back(bench::secondsSince(start) * 1e3);
    const std::string reply = outcome.reply.str();
    base = bench::stringMember(reply, "v");
    if (reply.find("\"op\":\"wrote\"") == std::string::npos) bench::fail(reply);
  }
  bench::result("write.inproc_flush_p50_ms", bench::percentile(times[0], 50));
  bench::result("write.inproc_flush_p99_ms", bench::percentile(times[0], 99));
  bench::result("write.inproc_noflush_p50_ms", bench::percentile(times[1], 50));
  bench::result("write.inproc_noflush_p99_ms", bench::percentile(times[1], 99));
  bench::result("write.inproc_count", count);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "make-tree" && argc >= 3) {
    makeTree(argv[2], argc > 3 ? std::atoi(argv[3]) : 10'000);
  } else if (cmd == "scan" && argc >= 3) {
    scanBench(argv[2], argc > 3 ? std::atoi(argv[3]) : 15);
  } else if (cmd == "writes" && argc >= 3) {
    writesBench(argv[2], argc > 3 ? std::atoi(argv[3]) : 200);
  } else {
    std::fputs("usage: bench_folder make-tree ROOT [FILES] | scan ROOT [ROUNDS] | writes DIR [N]\n",
               stderr);
    return 2;
  }
  return 0;
}
