// Loopback servers and raw clients for tests that need real sockets.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "net/dial.h"
#include "net/http.h"
#include "net/listener.h"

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

inline net::Deadline in(std::chrono::milliseconds d) {
  return net::Clock::now() + d;
}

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

}  // namespace kelvane::testing
