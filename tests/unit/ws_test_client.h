// The client end of a WebSocket for tests: the program's own connection
// reads the server's frames (it takes unmasked ones), and text frames go out
// masked, as a browser sends them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/conn.h"
#include "net/reader.h"
#include "wsconn/ws_conn.h"

namespace kelvane::testing {

class WsClient {
 public:
  explicit WsClient(net::ConnPtr conn)
      : conn_(conn), reader_(conn, std::make_unique<net::Reader>(*conn)) {}

  // One whole message from the server.
  net::Result<std::string> read() { return reader_.read(); }

  // One masked text frame.
  net::Result<void> sendText(std::string_view payload) {
    std::string frame(1, static_cast<char>(0x81));
    const std::size_t n = payload.size();
    if (n < 126) {
      frame.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
      frame.push_back(static_cast<char>(0x80 | 126));
      for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
    }
    key_ = key_ * 1664525u + 1013904223u;  // a different key for each frame
    const char key[4] = {static_cast<char>(key_ >> 24), static_cast<char>(key_ >> 16),
                         static_cast<char>(key_ >> 8), static_cast<char>(key_)};
    frame.append(key, 4);
    for (std::size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return conn_->write(frame);
  }

 private:
  net::ConnPtr conn_;
  wsconn::WsConn reader_;
  std::uint32_t key_ = 0x2545F491u;
};

}  // namespace kelvane::testing
