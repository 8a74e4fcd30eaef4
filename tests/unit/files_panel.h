// A panel on "/files": a WebSocket client (masked frames) past the
// handshake and registered with the shared folder, for every test that
// talks to the folder through the front door.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"
#include "ws_test_client.h"

namespace kelvane::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kPageOrigin = "http://localhost:5173";

class Panel {
 public:
  // The opening handshake of a panel of `origin`.
  static std::string upgrade(std::string_view origin = kPageOrigin) {
    return "GET /files HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           "Origin: " +
           std::string(origin) + "\r\n\r\n";
  }

  explicit Panel(const std::string& address, std::string_view origin = kPageOrigin) {
    conn_ = connectTo(address);
    (void)conn_->write(upgrade(origin));
    const std::string head = readUntil(*conn_, "\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
    ws_ = std::make_unique<testing::WsClient>(conn_);
    // The handshake answer comes before the panel is registered; a reply to
    // its own request proves the session is past that point, so broadcasts
    // from here on reach it. The reply goes to this panel alone.
    // A refresh already under way may tell it the folder state first.
    send(R"({"op":"write","id":-1,"path":""})");
    std::string reply = next();
    while (reply.starts_with(R"({"op":"folder")")) reply = next();
    EXPECT_TRUE(reply.starts_with(R"({"error":)")) << reply;
  }

  void send(std::string_view text) { ASSERT_TRUE(ws_->sendText(text)); }
  // Bytes as they stand, a frame or any part of one.
  void sendRaw(std::string_view bytes) { ASSERT_TRUE(conn_->write(bytes)); }

  // The next message, or "" when none arrives in time.
  std::string next(std::chrono::milliseconds wait = 5s) {
    conn_->setReadDeadline(in(wait));
    auto msg = ws_->read();
    return msg ? *msg : std::string();
  }

  std::vector<std::string> take(std::size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      std::string m = next();
      if (m.empty()) break;
      out.push_back(std::move(m));
    }
    return out;
  }

  // Nothing more arrives within a short while.
  bool quiet() { return next(300ms).empty(); }

  // Reads on until the program ends the connection; false when it is still
  // open after `wait`.
  bool closedWithin(std::chrono::milliseconds wait) {
    conn_->setReadDeadline(in(wait));
    for (;;) {
      auto msg = ws_->read();
      if (!msg) return msg.error().kind != net::Error::Kind::timeout;
    }
  }

 private:
  net::ConnPtr conn_;
  std::unique_ptr<testing::WsClient> ws_;
};

}  // namespace kelvane::testing
