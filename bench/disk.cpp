// Changes made on disk by another program, seen from panels: a profile
// replaced (a complete file renamed over it) until every panel holds the
// "changed" notice, and the program's CPU while nothing changes.
// Usage:
//   bench_disk notice PREFIX ROOT PANELS ROUNDS   rename to notice in every panel
//   bench_disk idle PREFIX PID SECONDS            CPU of PID with one panel connected
// The program listens on 127.0.0.1:4456 and serves the folder above ROOT.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace {

constexpr std::uint16_t kPort = 4456;
namespace fs = std::filesystem;

bench::WsClient open() {
  auto ws = bench::openFiles(kPort);
  if (!ws) bench::fail("connect to /files");
  return std::move(*ws);
}

std::string until(bench::WsClient& ws, std::string_view marker) {
  for (;;) {
    auto msg = ws.read();
    if (!msg) bench::fail("panel connection ended");
    if (msg->find(marker) != std::string::npos) return std::move(*msg);
  }
}

void greet(bench::WsClient& ws) {
  if (!ws.sendText(R"({"op":"hello","sync":true})")) bench::fail("hello");
  (void)until(ws, R"("op":"all")");
}

// A complete file written beside the target, then renamed over it, as
// editors and sync clients save.
void replace(const fs::path& target, const std::string& data) {
  std::string name = ".";
  name.append(target.filename().string()).append(".part");
  const fs::path tmp = target.parent_path() / name;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out.flush()) bench::fail("write " + tmp.string());
  }
  fs::rename(tmp, target);
}

void notice(const std::string& prefix, const std::string& root, int panels, int rounds) {
  const std::string path = "bench-disk/replaced.json";
  const fs::path target = fs::path(root) / "bench-disk" / "replaced.json";
  fs::create_directories(target.parent_path());
  replace(target, bench::profileJson(0, 1024));

  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  std::string expected;  // the round's mark in the content
  std::vector<bench::Clock::time_point> seen(static_cast<std::size_t>(panels));
  int arrived = 0;
  std::vector<bench::WsClient> clients;
  for (int i = 0; i < panels; ++i) clients.push_back(open());
  std::vector<std::thread> threads;
  for (int i = 0; i < panels; ++i) {
    threads.emplace_back([&, i] {
      auto& ws = clients[static_cast<std::size_t>(i)];
      greet(ws);
      {
        std::lock_guard lock(mu);
        ++ready;
      }
      cv.notify_all();
      while (auto msg = ws.read()) {
        if (msg->find(R"("op":"changed")") == std::string::npos) continue;
        if (msg->find(path) == std::string::npos) continue;
        const auto now = bench::Clock::now();
        std::lock_guard lock(mu);
        if (expected.empty() || msg->find(expected) == std::string::npos) continue;
        seen[static_cast<std::size_t>(i)] = now;
        ++arrived;
        cv.notify_all();
      }
    });
  }
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return ready == panels; })) {
      bench::fail("panels not ready");
    }
  }
  // Rounds start at random moments over a whole period of the periodic
  // refresh, so they meet it at any point of it.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> gap(50, 1550);
  std::vector<double> all;
  for (int r = 1; r <= rounds; ++r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gap(rng)));
    std::string marker = R"("round":)";
    marker.append(std::to_string(r)).append(",");
    std::string data = "{";
    data.append(marker).append(bench::profileJson(r, 1024).substr(1));
    {
      std::lock_guard lock(mu);
      expected = marker;
      arrived = 0;
    }
    const auto start = bench::Clock::now();
    replace(target, data);
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == panels; })) {
      bench::fail("notices missing");
    }
    double last = 0;
    for (const auto& t : seen) {
      last = std::max(last, std::chrono::duration<double>(t - start).count() * 1e3);
    }
    all.push_back(last);
    expected.clear();
  }
  for (auto& ws : clients) ::shutdown(ws.fd(), SHUT_RDWR);
  for (auto& t : threads) t.join();
  for (auto& ws : clients) ::close(ws.fd());
  bench::result(prefix + ".disk_panels", panels);
  bench::result(prefix + ".disk_rounds", rounds);
  bench::result(prefix + ".disk_p50_ms", bench::percentile(all, 50));
  bench::result(prefix + ".disk_p99_ms", bench::percentile(all, 99));
}

void idle(const std::string& prefix, pid_t pid, double seconds) {
  // Connected, not syncing: the folder is watched and refreshed all the
  // same, and no snapshot of a large tree has to be read.
  auto ws = open();
  if (!ws.sendText(R"({"op":"hello"})")) bench::fail("hello");
  (void)until(ws, R"("op":"folder")");
  // The first refreshes after a panel comes are not idle ones.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double before = bench::cpuSeconds(pid);
  const auto start = bench::Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double used = bench::cpuSeconds(pid) - before;
  const double wall = bench::secondsSince(start);
  ::close(ws.fd());
  bench::result(prefix + ".idle_seconds", wall);
  bench::result(prefix + ".idle_cpu_percent", used / wall * 100);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "notice" && argc == 6) {
    notice(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  } else if (cmd == "idle" && argc == 5) {
    idle(argv[2], static_cast<pid_t>(std::atoi(argv[3])), std::atof(argv[4]));
  } else {
    std::fputs("usage: see the comment at the top of bench/disk.cpp\n", stderr);
    return 2;
  }
  return 0;
}
