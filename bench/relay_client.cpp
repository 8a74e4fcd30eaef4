// Relay throughput, round-trip time, session set-up and concurrency over
// several paths to the same upstream (bench_upstream), measured in rounds
// that alternate the paths so that drifting machine load hits each alike.
// Usage:
//   bench_relay --path NAME=PORT:TARGET ... [--cpu NAME=PID[,PID...]] ...
//               [--tests oneway,echo,rtt,setup,concurrent] [--rounds N]
//               [--bulk-bytes N] [--rtt-count N] [--setup-count N]
//               [--setup-rounds N] [--sessions N] [--session-bytes N]
// Prints "relay.NAME.METRIC value" lines.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace {

constexpr std::size_t kWrite = 64 * 1024;
constexpr double kGiB = 1024.0 * 1024 * 1024;

struct Path : bench::PathSpec {
  std::vector<pid_t> cpuPids;
};

struct Options {
  std::vector<Path> paths;
  std::vector<std::string> tests{"oneway", "echo", "rtt", "setup", "concurrent"};
  int rounds = 5;
  std::uint64_t bulkBytes = 1ull << 30;
  int rttCount = 5000;   // per round
  int setupCount = 200;  // per round
  // Set-ups take milliseconds a round, so they get rounds of their own,
  // many and short, for drift to hit every path alike.
  int setupRounds = 5;
  int sessions = 100;
  std::uint64_t sessionBytes = 10ull << 20;
};

// An upstream session with the greeting byte consumed.
int openSession(const Path& path) {
  const int fd = bench::connectLoopback(path.port);
  if (fd < 0) bench::fail("connect to " + path.name);
  auto answer = bench::wsHandshake(fd, path.target);
  if (!answer || answer->status != 101) bench::fail("handshake through " + path.name);
  if (answer->rest.empty()) {
    char greeting;
    if (!bench::readFull(fd, &greeting, 1)) bench::fail("greeting through " + path.name);
  } else if (answer->rest.size() > 1) {
    bench::fail("unexpected bytes through " + path.name);
  }
  return fd;
}

void sendCommand(int fd, const char* name, std::uint64_t count) {
  char command[16] = {};
  std::memcpy(command, name, 4);
  std::memcpy(command + 8, &count, sizeof count);
  if (!bench::writeAll(fd, command, sizeof command)) bench::fail("command");
}

void writeBulk(int fd, std::uint64_t bytes) {
  static const std::string chunk(kWrite, 'x');
  while (bytes > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kWrite));
    if (!bench::writeAll(fd, chunk.data(), n)) bench::fail("bulk write");
    bytes -= n;
  }
}

void readBulk(int fd, std::uint64_t bytes) {
  std::string buf(256 * 1024, '\0');
  while (bytes > 0) {
    const ssize_t n = ::recv(fd, buf.data(), std::min<std::uint64_t>(bytes, buf.size()), 0);
    if (n <= 0) bench::fail("bulk read");
    bytes -= static_cast<std::uint64_t>(n);
  }
}

double cpuOf(const Path& path) {
  double total = 0;
  for (const pid_t pid : path.cpuPids) total += bench::cpuSeconds(pid);
  return total;
}

// A timed transfer: its seconds, and the machine's CPU time over exactly
// that window (session set-up and teardown left out).
struct Transfer {
  double seconds = 0;
  bench::MachineCpu machine;
};

class TransferClock {
 public:
  TransferClock() : start_(bench::Clock::now()), machine_(bench::machineCpu()) {}
  Transfer stop() const {
    const bench::MachineCpu now = bench::machineCpu();
    return {bench::secondsSince(start_), {now.busy - machine_.busy, now.total - machine_.total}};
  }

 private:
  bench::Clock::time_point start_;
  bench::MachineCpu machine_;
};

// Pushes `bytes` one way until the upstream's receipt.
Transfer oneway(const Path& path, std::uint64_t bytes) {
  const int fd = openSession(path);
  sendCommand(fd, "SINK", bytes);
  const TransferClock clock;
  writeBulk(fd, bytes);
  char ack;
  if (!bench::readFull(fd, &ack, 1)) bench::fail("receipt");
  const Transfer t = clock.stop();
  ::close(fd);
  return t;
}

// Sends `bytes` until they have all come back.
Transfer echo(const Path& path, std::uint64_t bytes) {
  const int fd = openSession(path);
  sendCommand(fd, "ECHO", bytes);
  const TransferClock clock;
  std::thread writer([&] { writeBulk(fd, bytes); });
  readBulk(fd, bytes);
  const Transfer t = clock.stop();
  writer.join();
  ::close(fd);
  return t;
}

void rtt(const Path& path, int count, std::vector<double>& micros) {
  constexpr int kWarm = 500;
  const int fd = openSession(path);
  sendCommand(fd, "ECHO", 64ull * static_cast<std::uint64_t>(count + kWarm));
  char msg[64];
  std::memset(msg, 'r', sizeof msg);
  for (int i = 0; i < count + kWarm; ++i) {
    const auto start = bench::Clock::now();
    if (!bench::writeAll(fd, msg, sizeof msg) || !bench::readFull(fd, msg, sizeof msg)) {
      bench::fail("round trip");
    }
    if (i >= kWarm) micros.push_back(bench::secondsSince(start) * 1e6);
  }
  ::close(fd);
}

void setup(const Path& path, int count, std::vector<double>& micros) {
  for (int i = 0; i < count; ++i) {
    const auto start = bench::Clock::now();
    const int fd = openSession(path);
    micros.push_back(bench::secondsSince(start) * 1e6);
    ::close(fd);
  }
}

struct ConcurrentRun {
  double wall = 0;
  bench::MachineCpu machine;  // over the streaming only
  double fastest = 0;
  double slowest = 0;
};

ConcurrentRun concurrent(const Path& path, int sessions, std::uint64_t bytes) {
  std::vector<int> fds;
  for (int i = 0; i < sessions; ++i) fds.push_back(openSession(path));
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  bench::Clock::time_point start;
  bench::MachineCpu machineStart;
  std::vector<double> done(static_cast<std::size_t>(sessions));
  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; ++i) {
    threads.emplace_back([&, i] {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return go; });
      }
      const int fd = fds[static_cast<std::size_t>(i)];
      sendCommand(fd, "SINK", bytes);
      writeBulk(fd, bytes);
      char ack;
      if (!bench::readFull(fd, &ack, 1)) bench::fail("concurrent receipt");
      done[static_cast<std::size_t>(i)] = bench::secondsSince(start);
    });
  }
  {
    std::lock_guard lock(mu);
    machineStart = bench::machineCpu();
    start = bench::Clock::now();
    go = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  const bench::MachineCpu machineEnd = bench::machineCpu();
  for (const int fd : fds) ::close(fd);
  ConcurrentRun run;
  run.machine = {machineEnd.busy - machineStart.busy, machineEnd.total - machineStart.total};
  run.slowest = *std::max_element(done.begin(), done.end());
  run.fastest = *std::min_element(done.begin(), done.end());
  run.wall = run.slowest;
  return run;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, sep)) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

Options parse(int argc, char** argv) {
  Options o;
  std::map<std::string, std::vector<pid_t>> cpu;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--path") {
      o.paths.push_back(Path{bench::parsePathSpec(value), {}});
    } else if (flag == "--cpu") {
      const auto eq = value.find('=');
      for (const auto& pid : split(value.substr(eq + 1), ',')) {
        cpu[value.substr(0, eq)].push_back(static_cast<pid_t>(std::atoi(pid.c_str())));
      }
    } else if (flag == "--tests") {
      o.tests = split(value, ',');
    } else if (flag == "--rounds") {
      o.rounds = std::atoi(value.c_str());
    } else if (flag == "--setup-rounds") {
      o.setupRounds = std::atoi(value.c_str());
    } else if (flag == "--bulk-bytes") {
      o.bulkBytes = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag == "--rtt-count") {
      o.rttCount = std::atoi(value.c_str());
    } else if (flag == "--setup-count") {
      o.setupCount = std::atoi(value.c_str());
    } else if (flag == "--sessions") {
      o.sessions = std::atoi(value.c_str());
    } else if (flag == "--session-bytes") {
      o.sessionBytes = std::strtoull(value.c_str(), nullptr, 10);
    } else {
      bench::fail("unknown flag " + flag);
    }
  }
  for (auto& p : o.paths) p.cpuPids = cpu[p.name];
  if (o.paths.empty()) bench::fail("no --path");
  return o;
}

void out(const Path& p, std::string_view metric, double value) {
  std::string key = "relay.";
  key.append(p.name).append(".").append(metric);
  bench::result(key, value);
}

// CPU seconds a path's runs took: its relay processes' own, and the whole
// machine's over the timed transfers (client, relay, upstream and the
// kernel's network work).
struct CpuUse {
  double relay = 0;
  double machineBusy = 0;
  double machineTotal = 0;
};

// Runs `one(path)` for every path in every round, rotating the order; returns
// each path's samples and CPU use. `one` returns the machine CPU of what it
// timed (nothing for tests that do not report it).
template <typename Fn>
void rounds(const Options& o, Fn one, std::vector<std::vector<double>>& samples,
            std::vector<CpuUse>& cpu) {
  const std::size_t n = o.paths.size();
  samples.assign(n, {});
  cpu.assign(n, {});
  for (int r = 0; r < o.rounds; ++r) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(r)) % n;
      const Path& p = o.paths[i];
      const double before = cpuOf(p);
      const bench::MachineCpu machine = one(p, samples[i]);
      cpu[i].relay += cpuOf(p) - before;
      cpu[i].machineBusy += machine.busy;
      cpu[i].machineTotal += machine.total;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::vector<std::vector<double>> samples;
  std::vector<CpuUse> cpu;
  const auto has = [&](std::string_view t) {
    return std::find(o.tests.begin(), o.tests.end(), t) != o.tests.end();
  };
  const auto perGiB = [&](std::size_t i, double bytes) {
    return o.paths[i].cpuPids.empty() ? std::nan("") : cpu[i].relay / (bytes / kGiB);
  };
  // Machine CPU per GiB and the share of the cores left idle.
  const auto machine = [&](std::size_t i, std::string_view test, double bytes) {
    out(o.paths[i], std::string(test) + "_machine_cpu_s_per_gib",
        cpu[i].machineBusy / (bytes / kGiB));
    out(o.paths[i], std::string(test) + "_idle_share",
        1 - cpu[i].machineBusy / cpu[i].machineTotal);
  };
  const double rounds_ = o.rounds;
  const auto bulk = static_cast<double>(o.bulkBytes);

  if (has("oneway")) {
    rounds(
        o,
        [&](const Path& p, auto& s) {
          const Transfer t = oneway(p, o.bulkBytes);
          s.push_back(bulk / t.seconds / 1e9);
          return t.machine;
        },
        samples, cpu);
    for (std::size_t i = 0; i < o.paths.size(); ++i) {
      out(o.paths[i], "oneway_gbps", bench::median(samples[i]));
      out(o.paths[i], "oneway_cpu_s_per_gib", perGiB(i, bulk * rounds_));
      machine(i, "oneway", bulk * rounds_);
    }
  }
  if (has("echo")) {
    rounds(
        o,
        [&](const Path& p, auto& s) {
          const Transfer t = echo(p, o.bulkBytes);
          s.push_back(bulk / t.seconds / 1e9);
          return t.machine;
        },
        samples, cpu);
    for (std::size_t i = 0; i < o.paths.size(); ++i) {
      out(o.paths[i], "echo_gbps", bench::median(samples[i]));
      out(o.paths[i], "echo_cpu_s_per_gib", perGiB(i, 2 * bulk * rounds_));
      machine(i, "echo", 2 * bulk * rounds_);
    }
  }
  // Latency tests: each sample is one time in microseconds.
  const auto latency = [&](std::string_view test, int roundCount, auto sample) {
    Options latencyOptions = o;
    latencyOptions.rounds = roundCount;
    rounds(
        latencyOptions,
        [&](const Path& p, auto& s) {
          sample(p, s);
          return bench::MachineCpu{};
        },
        samples, cpu);
    const std::string name(test);
    for (std::size_t i = 0; i < o.paths.size(); ++i) {
      out(o.paths[i], name + "_p50_us", bench::percentile(samples[i], 50));
      out(o.paths[i], name + "_p99_us", bench::percentile(samples[i], 99));
      out(o.paths[i], name + "_count", static_cast<double>(samples[i].size()));
    }
  };
  if (has("rtt")) latency("rtt", o.rounds, [&](const Path& p, auto& s) { rtt(p, o.rttCount, s); });
  if (has("setup")) {
    bench::result("relay.setup_rounds", o.setupRounds);
    latency("setup", o.setupRounds, [&](const Path& p, auto& s) { setup(p, o.setupCount, s); });
  }
  if (has("concurrent")) {
    std::vector<std::vector<double>> slowest(o.paths.size()), fastest(o.paths.size());
    const double total = static_cast<double>(o.sessionBytes) * o.sessions;
    rounds(
        o,
        [&](const Path& p, auto& s) {
          const ConcurrentRun run = concurrent(p, o.sessions, o.sessionBytes);
          const auto i = static_cast<std::size_t>(&p - o.paths.data());
          s.push_back(total / run.wall / 1e9);
          slowest[i].push_back(run.slowest);
          fastest[i].push_back(run.fastest);
          return run.machine;
        },
        samples, cpu);
    for (std::size_t i = 0; i < o.paths.size(); ++i) {
      out(o.paths[i], "conc_gbps", bench::median(samples[i]));
      out(o.paths[i], "conc_slowest_s", bench::median(slowest[i]));
      out(o.paths[i], "conc_fastest_s", bench::median(fastest[i]));
      out(o.paths[i], "conc_cpu_s_per_gib", perGiB(i, total * rounds_));
      machine(i, "conc", total * rounds_);
    }
  }
  return 0;
}
