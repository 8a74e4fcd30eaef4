#include "wsconn/ws_conn.h"

#include <algorithm>
#include <array>
#include <vector>

#include "crypto/base64.h"
#include "platform/digest.h"
#include "util/text.h"

namespace kelvane::wsconn {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::uint8_t kNormalClosure[] = {0x03, 0xE8};                                   // 1000
constexpr std::uint8_t kTooBigClose[] = {0x03, 0xF1, 't', 'o', 'o', ' ', 'b', 'i', 'g'};  // 1009

std::string switchingProtocols(std::string_view key, std::string_view subprotocol = {}) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  out += acceptKey(key);
  if (!subprotocol.empty()) out.append("\r\nSec-WebSocket-Protocol: ").append(subprotocol);
  out += "\r\n\r\n";
  return out;
}

// An HTTP token: what a subprotocol's name may hold.
bool token(std::string_view s) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

std::string_view bytes(const std::uint8_t* data, std::size_t n) {
  return {reinterpret_cast<const char*>(data), n};
}

std::uint64_t bigEndian(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// A frame's payload is read in pieces of this size: a length is only what the
// peer announced, and memory is committed for bytes that have arrived.
constexpr std::size_t kReadChunk = 64 << 10;

// Room for `needed` bytes: at least double the old room, so that the copies
// made while a message grows add up to about its size, but never past
// `bound`, the most the message can still become.
void makeRoom(std::string& s, std::size_t needed, std::size_t bound) {
  if (needed <= s.capacity()) return;
  // A fresh string gets exactly the room asked for; reserve() on `s` could
  // round it up past the bound.
  std::string grown;
  grown.reserve(std::max(needed, std::min(2 * s.capacity(), bound)));
  grown.append(s);
  s = std::move(grown);
}

using MaskKey = std::array<char, 4>;

// Reads `n` payload bytes onto the end of `into`, unmasking them with `key`
// when there is one. Memory is zero-filled at most one chunk ahead of the
// bytes that have arrived.
net::Result<void> appendPayload(net::Reader& r, std::string& into, std::size_t n,
                                const MaskKey* key, std::size_t bound) {
  const std::size_t start = into.size();
  for (std::size_t done = 0; done < n;) {
    const std::size_t step = std::min(kReadChunk, n - done);
    const std::size_t at = start + done;
    makeRoom(into, at + step, bound);
    into.resize(at + step);
    if (auto ok = r.readFull({into.data() + at, step}); !ok) return ok;
    if (key) {
      for (std::size_t i = 0; i < step; ++i) {
        into[at + i] = static_cast<char>(into[at + i] ^ (*key)[(done + i) % 4]);
      }
    }
    done += step;
  }
  return {};
}

}  // namespace

std::string acceptKey(std::string_view key) {
  std::string joined(key);
  joined += kGuid;
  const auto digest = platform::sha1(joined);
  return crypto::base64(bytes(digest.data(), digest.size()));
}

WsConn::WsConn(net::StreamPtr stream, std::unique_ptr<net::Reader> reader)
    : c_(std::move(stream)), r_(std::move(reader)) {}

WsConn::~WsConn() {
  c_->close();
}

class WsConn::WriteTurn {
 public:
  // Waits for the frame under way, until `by` at most; no turn once a close
  // frame went. `closing`: the frame taking the turn is a close.
  WriteTurn(WsConn& ws, net::Deadline by, bool closing) : ws_(ws) {
    std::unique_lock lock(ws_.wmu_);
    const auto free = [this] { return !ws_.writing_; };
    if (by == net::kNoDeadline) {
      ws_.turnFree_.wait(lock, free);
    } else if (!ws_.turnFree_.wait_until(lock, by, free)) {
      return;
    }
    if (ws_.closeSent_) return;
    ws_.closeSent_ = closing;
    ws_.writing_ = taken_ = true;
  }
  ~WriteTurn() {
    if (!taken_) return;
    {
      std::lock_guard lock(ws_.wmu_);
      ws_.writing_ = false;
    }
    ws_.turnFree_.notify_all();
  }
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;
  bool taken() const { return taken_; }

 private:
  WsConn& ws_;
  bool taken_ = false;
};

net::Result<void> WsConn::writeFrame(std::uint8_t opcode, std::span<const std::string_view> parts) {
  std::array<char, 14> header{};
  std::size_t n = 0;
  header[n++] = static_cast<char>(0x80 | opcode);
  std::uint64_t len = 0;
  for (const auto part : parts) len += part.size();
  if (len <= 125) {
    header[n++] = static_cast<char>(len);
  } else if (len <= 0xFFFF) {
    header[n++] = static_cast<char>(126);
    for (int shift = 8; shift >= 0; shift -= 8) header[n++] = static_cast<char>(len >> shift);
  } else {
    header[n++] = static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) header[n++] = static_cast<char>(len >> shift);
  }
  const WriteTurn turn(*this, net::kNoDeadline, opcode == kClose);
  // Nothing may follow a close frame, a second close included.
  if (!turn.taken()) return net::fail(net::Error::Kind::closed, "close frame sent");
  c_->setWriteDeadline(net::Clock::now() + kWriteLimit);
  std::vector<std::string_view> all;
  all.reserve(parts.size() + 1);
  all.emplace_back(header.data(), n);
  all.insert(all.end(), parts.begin(), parts.end());
  return c_->writeParts(all);
}

net::Result<std::string> WsConn::read(const Admit& admit) {
  std::string msg;
  for (;;) {
    unsigned char head[2];
    if (auto ok = r_->readFull({reinterpret_cast<char*>(head), 2}); !ok) {
      return std::unexpected(ok.error());
    }
    const bool fin = (head[0] & 0x80) != 0;
    const std::uint8_t opcode = head[0] & 0x0F;
    const bool masked = (head[1] & 0x80) != 0;
    std::uint64_t length = head[1] & 0x7F;
    if (length == 126 || length == 127) {
      unsigned char ext[8];
      const std::size_t extLen = length == 126 ? 2 : 8;
      if (auto ok = r_->readFull({reinterpret_cast<char*>(ext), extLen}); !ok) {
        return std::unexpected(ok.error());
      }
      length = bigEndian(ext, extLen);
    }
    if (length > kMaxMessage || msg.size() + length > kMaxMessage) {
      (void)writeFrame(kClose, bytes(kTooBigClose, sizeof kTooBigClose));
      return net::fail(net::Error::Kind::tooBig, "message too big");
    }
    const bool data = opcode == kContinuation || opcode == kText || opcode == kBinary;
    if (data && admit && !admit(length, fin)) {
      return net::fail(net::Error::Kind::closed, "no room for the message");
    }
    MaskKey key{};
    if (masked) {
      if (auto ok = r_->readFull(key); !ok) return std::unexpected(ok.error());
    }
    // Data goes straight onto the message; other payloads stand alone.
    std::string control;
    std::string& into = data ? msg : control;
    const auto n = static_cast<std::size_t>(length);
    // Until its final frame, a message may still grow up to the limit.
    const std::size_t bound = data && !fin ? kMaxMessage : into.size() + n;
    if (auto ok = appendPayload(*r_, into, n, masked ? &key : nullptr, bound); !ok) {
      return std::unexpected(ok.error());
    }
    const std::string_view payload = control;
    switch (opcode) {
      case kContinuation:
      case kText:
      case kBinary:
        if (fin) return msg;
        break;
      case kClose:
        (void)writeFrame(kClose, bytes(kNormalClosure, sizeof kNormalClosure));
        return net::fail(net::Error::Kind::eof, "EOF");
      case kPing:
        (void)writeFrame(kPong, payload);
        break;
      case kPong:
        break;
      default:
        return net::fail(net::Error::Kind::protocol, "bad frame");
    }
  }
}

net::Result<void> WsConn::Close() {
  (void)writeFrame(kClose, bytes(kNormalClosure, sizeof kNormalClosure));
  c_->close();
  return {};
}

net::Result<void> WsConn::goAway(net::Deadline by) {
  const WriteTurn turn(*this, by, true);
  if (!turn.taken()) return net::fail(net::Error::Kind::closed, "no turn to write in time");
  std::string payload = {static_cast<char>(kCloseGoingAway >> 8),
                         static_cast<char>(kCloseGoingAway & 0xFF)};
  payload += kGoingAway;
  const std::array<char, 2> header = {static_cast<char>(0x80 | kClose),
                                      static_cast<char>(payload.size())};
  c_->setWriteDeadline(by);
  const std::array<std::string_view, 2> parts = {std::string_view(header.data(), header.size()),
                                                 payload};
  return c_->writeParts(parts);
}

net::Result<std::unique_ptr<WsConn>> acceptWS(net::ResponseWriter& w, std::string_view key) {
  auto taken = w.hijack();
  if (!taken) return std::unexpected(taken.error());
  taken->stream->clearDeadlines();
  if (auto ok = taken->stream->write(switchingProtocols(key)); !ok) {
    taken->stream->close();
    return std::unexpected(ok.error());
  }
  return std::make_unique<WsConn>(std::move(taken->stream), std::move(taken->reader));
}

std::string firstSubprotocol(const net::Request& r) {
  const std::string_view offered = r.headers.first("Sec-WebSocket-Protocol").value_or("");
  const std::string_view first = util::trimSpace(offered.substr(0, offered.find(',')));
  return token(first) ? std::string(first) : std::string();
}

void rejectWS(net::ResponseWriter& w, std::string_view key, std::uint16_t code,
              std::string_view reason, std::string_view subprotocol) {
  auto taken = w.hijack();
  if (!taken) {
    (void)w.error(502, reason);
    return;
  }
  net::Stream& conn = *taken->stream;
  conn.setDeadline(net::Clock::now() + kRefusalLimit);
  const std::string_view cut = reason.substr(0, std::min(reason.size(), kMaxCloseReason));
  std::string out = switchingProtocols(key, subprotocol);
  out.push_back(static_cast<char>(0x88));
  out.push_back(static_cast<char>(cut.size() + 2));
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  out += cut;
  if (conn.write(out)) {
    char sink[256];
    (void)conn.read(sink);
  }
  conn.close();
}

}  // namespace kelvane::wsconn
