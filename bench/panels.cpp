// The program's "/files" seen from panels, and its start-up.
// Usage:
//   bench_panels hello PREFIX PID ROUNDS          hello/sync timing, memory before and after
//   bench_panels writes PREFIX COUNT              write round trips (the program flushes)
//   bench_panels fanout PREFIX PANELS ROUNDS      one write's notice reaching every panel
//   bench_panels flood PREFIX PROFILES SAVES      saves while another panel floods stale writes
//                                                 at a 47 MiB profile it puts in PROFILES
//   bench_panels startup ROUNDS BIN ARGS...       exec to the port answering; idle memory
// The program listens on 127.0.0.1:4456.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

extern char** environ;

namespace {

constexpr std::uint16_t kPort = 4456;

bench::WsClient open(int page = 0) {
  auto ws = bench::openFiles(kPort, page);
  if (!ws) bench::fail("connect to /files");
  return std::move(*ws);
}

// Reads until a message containing `marker`; returns it.
std::string until(bench::WsClient& ws, std::string_view marker) {
  for (;;) {
    auto msg = ws.read();
    if (!msg) bench::fail("panel connection ended");
    if (msg->find(marker) != std::string::npos) return std::move(*msg);
  }
}

// Hello with sync until the snapshot has arrived; returns its size.
std::size_t greet(bench::WsClient& ws) {
  if (!ws.sendText(R"({"op":"hello","sync":true})")) bench::fail("hello");
  (void)until(ws, R"("op":"folder")");
  return until(ws, R"("op":"all")").size();
}

void pause(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void hello(const std::string& prefix, pid_t pid, int rounds) {
  const double before = bench::residentBytes(pid);
  std::vector<double> later;
  double first = 0;
  std::size_t snapshot = 0;
  for (int r = 0; r <= rounds; ++r) {
    auto ws = open();
    const auto start = bench::Clock::now();
    snapshot = greet(ws);
    const double t = bench::secondsSince(start) * 1e3;
    ::close(ws.fd());
    if (r == 0) {
      first = t;
      // Let the panel's connection wind down before looking at memory.
      pause(1.0);
      bench::result(prefix + ".rss_after_first_bytes", bench::residentBytes(pid));
    } else {
      later.push_back(t);
    }
  }
  pause(1.0);
  bench::result(prefix + ".rss_before_bytes", before);
  bench::result(prefix + ".rss_after_bytes", bench::residentBytes(pid));
  bench::result(prefix + ".first_hello_ms", first);
  bench::result(prefix + ".hello_ms", bench::median(later));
  bench::result(prefix + ".snapshot_bytes", static_cast<double>(snapshot));
}

std::string writeRequest(int id, const std::string& path, const std::string& base, int seed) {
  std::string req = R"({"op":"write","id":)" + std::to_string(id) + R"(,"path":")" + path + "\"";
  if (!base.empty()) req += R"(,"base":")" + base + "\"";
  req += R"(,"data":)" + bench::profileJson(seed, 2048) + "}";
  return req;
}

// Sends one write and waits for its answer; returns the new version.
std::string writeOnce(bench::WsClient& ws, int id, const std::string& path,
                      const std::string& base) {
  if (!ws.sendText(writeRequest(id, path, base, id))) bench::fail("write");
  const std::string marker = R"({"id":)" + std::to_string(id) + ",";
  for (;;) {
    const std::string reply = until(ws, marker);
    if (reply.find(R"("op":"wrote")") != std::string::npos) return bench::stringMember(reply, "v");
    if (reply.find(R"("op":"conflict")") != std::string::npos) {
      return writeOnce(ws, id + 1'000'000, path, bench::stringMember(reply, "v"));
    }
    bench::fail("write refused: " + reply);
  }
}

void writes(const std::string& prefix, int count) {
  auto ws = open();
  (void)greet(ws);
  const std::string path = "bench/write-test.json";
  std::string base = writeOnce(ws, 1, path, "");
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto start = bench::Clock::now();
    base = writeOnce(ws, i + 2, path, base);
    ms.push_back(bench::secondsSince(start) * 1e3);
  }
  ::close(ws.fd());
  bench::result(prefix + ".write_p50_ms", bench::percentile(ms, 50));
  bench::result(prefix + ".write_p99_ms", bench::percentile(ms, 99));
  bench::result(prefix + ".write_count", count);
}

void fanout(const std::string& prefix, int panels, int rounds) {
  const std::string path = "bench/fanout-test.json";
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  int notices = 0;
  std::vector<bench::Clock::time_point> seen(static_cast<std::size_t>(panels));
  std::vector<bench::WsClient> clients;
  // 50 to a page: one page holds at most 64 sessions.
  for (int i = 0; i < panels; ++i) clients.push_back(open(i < 50 ? 0 : 3000 + i / 50));
  std::vector<std::thread> threads;
  for (int i = 0; i < panels; ++i) {
    threads.emplace_back([&, i] {
      auto& ws = clients[static_cast<std::size_t>(i)];
      (void)greet(ws);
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
        seen[static_cast<std::size_t>(i)] = now;
        ++notices;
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
  auto writer = open();
  std::string base;
  std::vector<double> last, middle, wrote;
  for (int r = 0; r < rounds; ++r) {
    const auto start = bench::Clock::now();
    base = writeOnce(writer, r + 1, path, base);
    wrote.push_back(bench::secondsSince(start) * 1e3);
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return notices == panels * (r + 1); })) {
      bench::fail("notices missing");
    }
    std::vector<double> arrivals;
    for (const auto& t : seen) {
      arrivals.push_back(std::chrono::duration<double>(t - start).count() * 1e3);
    }
    last.push_back(bench::percentile(arrivals, 100));
    middle.push_back(bench::percentile(arrivals, 50));
  }
  for (auto& ws : clients) ::shutdown(ws.fd(), SHUT_RDWR);
  for (auto& t : threads) t.join();
  for (auto& ws : clients) ::close(ws.fd());
  ::close(writer.fd());
  bench::result(prefix + ".fanout_panels", panels);
  bench::result(prefix + ".fanout_all_ms", bench::median(last));
  bench::result(prefix + ".fanout_half_ms", bench::median(middle));
  bench::result(prefix + ".fanout_wrote_ms", bench::median(wrote));
}

// One panel sends stale writes against a 47 MiB profile as fast as the
// program takes them (reading the conflicts, and connecting again when it
// is given up), while another saves a small profile SAVES times, each after
// the last reply.
void flood(const std::string& prefix, const std::string& profiles, int saves) {
  namespace fs = std::filesystem;
  const fs::path big = fs::path(profiles) / "bench" / "flood-big.json";
  fs::create_directories(big.parent_path());
  {
    std::ofstream out(big, std::ios::binary | std::ios::trunc);
    out << bench::profileJson(7, 47u << 20);
    if (!out) bench::fail("write " + big.string());
  }
  // Saved long ago, as a profile the panels only read.
  fs::last_write_time(big, fs::file_time_type::clock::now() - std::chrono::hours(1));

  auto saver = open();
  if (!saver.sendText(R"({"op":"hello"})")) bench::fail("hello");
  (void)until(saver, R"("op":"folder")");
  const std::string path = "bench/flood-save.json";
  std::string base = writeOnce(saver, 1, path, "");

  // The flooding page reads its conflicts, and connects again whenever the
  // program gives it up for falling behind.
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0}, answered{0}, connects{0};
  std::mutex fdMu;
  int floodFd = -1;
  std::thread flooder([&] {
    for (long id = 1; !stop.load();) {
      auto ws = open();
      {
        std::lock_guard lock(fdMu);
        if (stop.load()) {
          ::close(ws.fd());
          return;
        }
        floodFd = ws.fd();
      }
      ++connects;
      std::thread reader([&] {
        while (auto msg = ws.read()) {
          if (msg->find(R"("op":"conflict")") != std::string::npos) ++answered;
        }
        ::shutdown(ws.fd(), SHUT_RDWR);  // ends the sends too
      });
      for (; !stop.load(); ++id) {
        const std::string req = R"({"op":"write","id":)" + std::to_string(id) +
                                R"(,"path":"bench/flood-big.json","base":"0000000000000000",)"
                                R"("data":{}})";
        if (!ws.sendText(req)) break;
        ++sent;
      }
      ::shutdown(ws.fd(), SHUT_RDWR);
      reader.join();
      std::lock_guard lock(fdMu);
      floodFd = -1;
      ::close(ws.fd());
    }
  });
  // The flood fills the queue before the first save.
  pause(1.0);
  // A save not answered within the limit ends the measurement: it counts at
  // the limit, and the flood stops.
  constexpr auto kLimit = std::chrono::seconds(120);
  bench::setTimeouts(saver.fd(), kLimit);
  std::vector<double> ms;
  int late = 0;
  for (int i = 0; i < saves && late == 0; ++i) {
    const int id = i + 2;
    const auto start = bench::Clock::now();
    if (!saver.sendText(writeRequest(id, path, base, id))) bench::fail("save");
    const std::string marker = R"({"id":)" + std::to_string(id) + ",";
    for (;;) {
      auto reply = saver.read();
      if (!reply) {
        late = 1;
        break;
      }
      if (reply->find(marker) == std::string::npos) continue;
      if (reply->find(R"("op":"wrote")") == std::string::npos) bench::fail("save: " + *reply);
      base = bench::stringMember(*reply, "v");
      break;
    }
    ms.push_back(late != 0 ? std::chrono::duration<double>(kLimit).count() * 1e3
                           : bench::secondsSince(start) * 1e3);
  }
  {
    std::lock_guard lock(fdMu);
    stop = true;
    if (floodFd >= 0) ::shutdown(floodFd, SHUT_RDWR);
  }
  flooder.join();
  ::close(saver.fd());
  fs::remove(big);
  bench::result(prefix + ".flood_save_p50_ms", bench::percentile(ms, 50));
  bench::result(prefix + ".flood_save_p99_ms", bench::percentile(ms, 99));
  bench::result(prefix + ".flood_save_count", static_cast<double>(ms.size()));
  bench::result(prefix + ".flood_save_late", late);
  bench::result(prefix + ".flood_stale_sent", static_cast<double>(sent.load()));
  bench::result(prefix + ".flood_stale_answered", static_cast<double>(answered.load()));
  bench::result(prefix + ".flood_connects", static_cast<double>(connects.load()));
}

// True once GET / on the port is answered with 200.
bool answers() {
  const int fd = bench::connectLoopback(kPort);
  if (fd < 0) return false;
  bench::setTimeouts(fd, std::chrono::seconds(5));
  static constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  char status[12] = {};
  const bool ok = bench::writeAll(fd, kGet.data(), kGet.size()) &&
                  bench::readFull(fd, status, sizeof status) &&
                  std::string_view(status, sizeof status) == "HTTP/1.1 200";
  ::close(fd);
  return ok;
}

void startup(int rounds, char** argv) {
  std::vector<double> ms, rss;
  for (int r = 0; r < rounds; ++r) {
    if (answers()) bench::fail("port 4456 is already answering");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = bench::Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) bench::fail("spawn");
    posix_spawn_file_actions_destroy(&actions);
    bool up = false;
    while (!up && bench::secondsSince(start) < 10) {
      up = answers();
      if (!up) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double t = bench::secondsSince(start) * 1e3;
    if (up) {
      pause(1.0);
      rss.push_back(bench::residentBytes(pid));
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!up) bench::fail("the program did not answer within 10 s");
    ms.push_back(t);
  }
  bench::result("startup.ms", bench::median(ms));
  bench::result("startup.max_ms", bench::percentile(ms, 100));
  bench::result("footprint.idle_rss_bytes", bench::median(rss));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "hello" && argc == 5) {
    hello(argv[2], static_cast<pid_t>(std::atoi(argv[3])), std::atoi(argv[4]));
  } else if (cmd == "writes" && argc == 4) {
    writes(argv[2], std::atoi(argv[3]));
  } else if (cmd == "fanout" && argc == 5) {
    fanout(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  } else if (cmd == "flood" && argc == 5) {
    flood(argv[2], argv[3], std::atoi(argv[4]));
  } else if (cmd == "startup" && argc >= 4) {
    startup(std::atoi(argv[2]), argv + 3);
  } else {
    std::fputs("usage: see the comment at the top of bench/panels.cpp\n", stderr);
    return 2;
  }
  return 0;
}
