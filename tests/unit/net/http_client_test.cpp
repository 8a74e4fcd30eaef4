#include "net/http_client.h"

#include <gtest/gtest.h>

#include "memory_stream.h"

namespace kelvane::net {
namespace {

using testing::MemoryStream;

using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kLimit = 1 << 20;
const std::string kStatusLine = "HTTP/1.1 101 Switching Protocols\r\n";

// A head of `total` bytes: the status line, one field X-Big, the blank line.
std::string headOf(std::size_t total) {
  const std::size_t fixed = kStatusLine.size() + std::string("X-Big: \r\n\r\n").size();
  return kStatusLine + "X-Big: " + std::string(total - fixed, 'v') + "\r\n\r\n";
}

// The head read from `stream`, and what the reader still gives after it.
struct Outcome {
  Result<ResponseHead> head;
  std::string after;
};

Outcome readFrom(Stream& stream) {
  Reader reader(stream);
  Outcome out{readResponseHead(reader), ""};
  char buf[4096];
  if (out.head) {
    while (auto n = reader.read(buf)) out.after.append(buf, *n);
  }
  return out;
}

TEST(ReadResponseHead, KeepsStatusFieldsInOrderAndLeavesWhatFollows) {
  struct Case {
    std::string name;
    std::string input;
    int status;
    Fields fields;
    std::string after;
  };
  const std::string frame = "\x81\x05hello";
  const std::vector<Case> cases = {
      {"an OBS answer with its first message behind it",
       kStatusLine +
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: abc=\r\n"
           "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n" +
           frame,
       101,
       {{"Upgrade", "websocket"},
        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Accept", "abc="},
        {"Sec-WebSocket-Extensions", "permessage-deflate"}},
       frame},
      {"repeated names in the order sent, case kept",
       kStatusLine + "x-b: 1\r\nX-A: 2\r\nX-B: 3\r\n\r\n",
       101,
       {{"x-b", "1"}, {"X-A", "2"}, {"X-B", "3"}},
       ""},
      {"a body is not read",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       200,
       {{"Content-Length", "5"}},
       "hello"},
      {"no fields", "HTTP/1.0 404 Not Found\r\n\r\n", 404, {}, ""},
      {"a field of 70,000 bytes",
       kStatusLine + "X-Big: " + std::string(70'000, 'b') + "\r\n\r\n",
       101,
       {{"X-Big", std::string(70'000, 'b')}},
       ""},
      {"a head of exactly 1 MiB",
       headOf(kLimit) + "next",
       101,
       {{"X-Big", std::string(kLimit - kStatusLine.size() - 11, 'v')}},
       "next"},
  };
  for (const auto& c : cases) {
    // Whole, then in pieces of 1 and 7 bytes.
    for (const std::size_t piece : {c.input.size(), std::size_t{1}, std::size_t{7}}) {
      if (piece < 64 && c.input.size() > 4096) continue;  // the short cases cover small pieces
      auto stream = MemoryStream::inPieces(c.input, piece);
      const Outcome got = readFrom(*stream);
      ASSERT_TRUE(got.head) << c.name << ", pieces of " << piece << ": "
                            << got.head.error().message;
      EXPECT_EQ(got.head->status, c.status) << c.name;
      EXPECT_TRUE(got.head->fields == c.fields) << c.name << ", pieces of " << piece;
      EXPECT_EQ(got.after, c.after) << c.name << ", pieces of " << piece;
    }
  }
}

// Wherever the network splits the head, the result is the same.
TEST(ReadResponseHead, SplitAtEveryByteReadsTheSame) {
  const std::string input =
      kStatusLine + "Upgrade: websocket\r\nSec-WebSocket-Protocol: obswebsocket.json\r\n\r\n\x81";
  for (std::size_t at = 0; at <= input.size(); ++at) {
    auto stream = MemoryStream::cutAt(input, at);
    const Outcome got = readFrom(*stream);
    ASSERT_TRUE(got.head) << "cut at " << at;
    EXPECT_EQ(got.head->status, 101) << "cut at " << at;
    EXPECT_TRUE(got.head->fields ==
                (Fields{{"Upgrade", "websocket"}, {"Sec-WebSocket-Protocol", "obswebsocket.json"}}))
        << "cut at " << at;
    EXPECT_EQ(got.after, "\x81") << "cut at " << at;
  }
}

TEST(ReadResponseHead, RefusesMalformedOversizedAndUnfinishedHeads) {
  struct Case {
    std::string name;
    std::string input;
    MemoryStream::End end;
    Error::Kind kind;
  };
  using End = MemoryStream::End;
  const std::vector<Case> cases = {
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", End::eof, Error::Kind::protocol},
      {"a request, not a response", "GET / HTTP/1.1\r\n\r\n", End::eof, Error::Kind::protocol},
      {"status not a number", "HTTP/1.1 abc OK\r\n\r\n", End::eof, Error::Kind::protocol},
      {"space in a field name", kStatusLine + "Bad Name: x\r\n\r\n", End::eof,
       Error::Kind::protocol},
      {"a head of 1 MiB + 1", headOf(kLimit + 1), End::eof, Error::Kind::protocol},
      {"nothing at all", "", End::eof, Error::Kind::eof},
      {"the stream ends inside the head", kStatusLine + "Upgrade: websocket\r\n", End::eof,
       Error::Kind::eof},
      {"the peer falls silent inside the head", kStatusLine + "Upgrade: web", End::silence,
       Error::Kind::timeout},
  };
  for (const auto& c : cases) {
    auto stream = MemoryStream::inPieces(c.input, 4096, c.end);
    stream->setReadDeadline(Clock::now() + std::chrono::seconds(10));
    const Outcome got = readFrom(*stream);
    ASSERT_FALSE(got.head) << c.name;
    EXPECT_TRUE(got.head.error().is(c.kind)) << c.name << ": " << got.head.error().message;
  }
}

}  // namespace
}  // namespace kelvane::net
