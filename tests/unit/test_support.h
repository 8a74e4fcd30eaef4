// Loopback servers and raw clients for tests that need real sockets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "net/dial.h"
#include "net/http.h"
#include "net/listener.h"
#include "platform/thread_state.h"
#include "util/task_group.h"

namespace kelvane::testing {

// An HTTP server on 127.0.0.1 and a free port, stopped and joined on scope exit.
class LoopbackServer {
 public:
  explicit LoopbackServer(net::Handler handler, net::ServerOptions options = {})
      : server_(std::move(handler), options) {
    auto l = net::Listener::listen("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    thread_ = std::jthread([this] { server_.serve(*listener_); });
  }
  ~LoopbackServer() {
    server_.close();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(listener_->port()); }
  std::uint16_t port() const { return listener_->port(); }

 private:
  net::Server server_;
  std::unique_ptr<net::Listener> listener_;
  std::jthread thread_;
};

// Refuses new threads while `refuse` is set, the way a process limit does.
inline util::ThreadStarter refusingWhile(const std::atomic<bool>& refuse) {
  return [&refuse](std::move_only_function<void()> body) {
    if (refuse)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
}

// How much longer than usual every deadline in the tests is:
// KELVANE_TEST_TIME_SCALE, a number of at least 1 (the default), for runs
// under sanitizers or on a loaded machine.
inline double timeScale() {
  static const double scale = [] {
    const char* text = std::getenv("KELVANE_TEST_TIME_SCALE");
    if (text == nullptr) return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return end != text && value >= 1 ? value : 1.0;
  }();
  return scale;
}

// `d` stretched by the time scale.
inline net::Clock::duration scaled(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<net::Clock::duration>(d * timeScale());
}

inline net::Deadline in(std::chrono::milliseconds d) {
  return net::Clock::now() + scaled(d);
}

// Polls `done` until it holds or `within` (scaled) has passed, for a state
// that nothing announces; returns whether it came to hold. Fails the test by
// the caller's EXPECT, never hangs it.
template <typename Pred>
bool eventually(Pred&& done, std::chrono::milliseconds within = std::chrono::seconds(5)) {
  const net::Deadline until = in(within);
  for (;;) {
    if (done()) return true;
    if (net::Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A one-way signal from one thread to another, waited for within a
// (scaled) time so that a signal that never comes fails the test instead of
// hanging it.
class Flag {
 public:
  void set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, scaled(d), [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A call that another thread makes and the test acts on while it waits (a
// close that must wake it). That thread calls `starting()` right before the
// call; `waiting()` returns true once it sleeps in the system, false if it
// does not within a (scaled) while.
class BlockingCall {
 public:
  void starting() {
    thread_ = currentThread();
    started_.set();
  }
  bool waiting() {
    return started_.waitFor(std::chrono::seconds(5)) &&
           eventually([this] { return sleepingInSystem(thread_); });
  }

 private:
  std::uint64_t thread_ = 0;  // written before started_ is set
  Flag started_;
};

inline net::ConnPtr connectTo(const std::string& address) {
  net::DialOptions options;
  options.deadline = in(std::chrono::seconds(5));
  auto conn = net::dial(address, options);
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().message);
  if (!conn) return nullptr;
  (*conn)->setDeadline(in(std::chrono::seconds(10)));
  return *conn;
}

// Everything the peer sends until it closes (or the deadline passes).
inline std::string readAll(net::Conn& conn) {
  std::string out;
  char buf[65536];
  while (auto n = conn.read(buf)) out.append(buf, *n);
  return out;
}

// Reads until `out` holds at least `n` bytes.
inline std::string readAtLeast(net::Conn& conn, std::size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    auto got = conn.read(buf);
    if (!got) break;
    out.append(buf, *got);
  }
  return out;
}

// Reads until `marker` has been seen; returns everything read.
inline std::string readUntil(net::Conn& conn, std::string_view marker) {
  std::string out;
  char c;
  while (out.find(marker) == std::string::npos) {
    auto got = conn.read({&c, 1});
    if (!got) break;
    out.push_back(c);
  }
  return out;
}

// The close frame a refused page receives after the handshake answer in
// `response`: code and reason ({0, response} when there is none).
inline std::pair<int, std::string> refusal(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  if (at == std::string::npos || response.size() < at + 8) return {0, response};
  const std::string f = response.substr(at + 4);
  if (static_cast<unsigned char>(f[0]) != 0x88) return {0, response};
  const std::size_t n = static_cast<unsigned char>(f[1]);
  const int code = (static_cast<unsigned char>(f[2]) << 8) | static_cast<unsigned char>(f[3]);
  return {code, f.substr(4, n - 2)};
}

}  // namespace kelvane::testing

#include <filesystem>
#include <fstream>
#include <random>

namespace kelvane::testing {

// A fresh folder below the system's temporary folder, removed on scope exit.
class TempDir {
 public:
  TempDir() {
    std::random_device seed;
    path_ = std::filesystem::temp_directory_path() / ("kelvane-test-" + std::to_string(seed()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

  // Writes a file, creating its folders.
  void put(const std::string& rel, std::string_view bytes) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string get(const std::string& rel) const {
    std::ifstream in(path_ / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::filesystem::path path_;
};

}  // namespace kelvane::testing
