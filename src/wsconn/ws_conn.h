// The server side of a WebSocket connection (RFC 6455), written directly on
// a connection taken over from the HTTP layer: accepting or refusing the
// opening handshake, reading whole messages, writing single frames.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "net/http.h"

namespace kelvane::wsconn {

inline constexpr std::uint64_t kMaxMessage = 64ull << 20;
inline constexpr auto kWriteLimit = std::chrono::seconds(30);
inline constexpr auto kRefusalLimit = std::chrono::seconds(3);
inline constexpr std::size_t kMaxCloseReason = 123;
// What every page hears when the program ends.
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::string_view kGoingAway = "going away";

enum Opcode : std::uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// The Sec-WebSocket-Accept value for a client's key, used exactly as sent.
std::string acceptKey(std::string_view key);

class WsConn {
 public:
  // The server end: frames written are not masked.
  WsConn(net::StreamPtr stream, std::unique_ptr<net::Reader> reader);
  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // Told each data frame's payload length, and whether the frame ends its
  // message, before the payload is read; it may wait. False ends the read
  // with Error::Kind::closed ("no room for the message").
  using Admit = std::function<bool(std::uint64_t length, bool fin)>;

  // Blocks until one whole data message has arrived; answers pings and
  // closes on the way. A peer's close gives Error::Kind::eof, an oversized
  // message Error::Kind::tooBig ("message too big"), an unknown opcode
  // Error::Kind::protocol ("bad frame"). Called by one thread only.
  net::Result<std::string> read(const Admit& admit = {});
  // One complete frame; any thread. Frames never interleave on the wire,
  // and none follows a close frame (Error::Kind::closed).
  net::Result<void> writeFrame(std::uint8_t opcode, std::string_view payload) {
    return writeFrame(opcode, std::span(&payload, 1));
  }
  // One frame whose payload is `parts` one after another, written from
  // where they are in one gathered write.
  net::Result<void> writeFrame(std::uint8_t opcode, std::span<const std::string_view> parts);
  net::Result<void> sendText(std::string_view payload) { return writeFrame(kText, payload); }
  // Sends close 1000, unless a close frame went already, and closes the
  // connection.
  net::Result<void> Close();
  // Sends close 1001 "going away" unless a close frame went already,
  // waiting for a frame under way until `by` at most. The connection stays
  // open for the page's answer, which ends read() as any close does.
  net::Result<void> goAway(net::Deadline by);

  net::Stream& stream() const { return *c_; }

 private:
  net::StreamPtr c_;
  std::unique_ptr<net::Reader> r_;
  // The turn to write a frame: one writer at a time, and a goodbye that
  // waits for the frame under way only so long.
  class WriteTurn;
  std::mutex wmu_;
  std::condition_variable turnFree_;
  bool writing_ = false;    // under wmu_
  bool closeSent_ = false;  // under wmu_
};

net::Result<std::unique_ptr<WsConn>> acceptWS(net::ResponseWriter& w, std::string_view key);

// The first subprotocol a handshake offers (Sec-WebSocket-Protocol), or ""
// when it offers none or the first is no valid token.
std::string firstSubprotocol(const net::Request& r);

// Completes the handshake, sends one close frame with `code` and `reason`
// (cut to 123 bytes), waits up to 3 s for the page's answer and closes, so a
// page's script can read why it was refused. `subprotocol` is named in the
// answer: a browser fails a handshake that offered one and got none back,
// and its page would see a bare 1006 instead of the refusal.
void rejectWS(net::ResponseWriter& w, std::string_view key, std::uint16_t code,
              std::string_view reason, std::string_view subprotocol = {});

}  // namespace kelvane::wsconn
