/*
 * Exercises WsConn and the handshake helpers from the peer's side: the tests build frames by hand,
 * feed them in, and compare the raw bytes that come back. Tests that need real blocking, buffering
 * and end of stream run over a connected pair from link() or handshake(). Others use a
 * MemoryStream, which delivers input in chosen pieces, fails at a chosen operation and records
 * what was written. Since the connection pair has finite buffers, a test that moves large payloads
 * writes on one thread and reads on another. Those threads are declared after the connection they
 * use, so they are joined before it is destroyed.
 */
#include "wsconn/ws_conn.h"

#include <gtest/gtest.h>

#include <thread>

#include "memory_stream.h"
#include "test_support.h"

namespace kelvane::wsconn {
namespace {

using testing::in;
using testing::MemoryStream;
using testing::readAll;
using testing::readAtLeast;

// A server-side WsConn and the raw socket of its peer.
struct Linked {
  // Owned separately from the peer, so a test can reset it to end the server side and still read
  // what the peer was sent.
  std::unique_ptr<WsConn> server;
  net::ConnPtr peer;
};

// The peer's deadline bounds its own reads and writes, so expected bytes that never arrive fail a
// test instead of hanging it. The server side gets no deadline here.
Linked link() {
  auto pair = net::connPair();
  EXPECT_TRUE(pair);
  auto [local, remote] = *pair;
  remote->setDeadline(in(std::chrono::seconds(20)));
  auto reader = std::make_unique<net::Reader>(*local);
  return {std::make_unique<WsConn>(local, std::move(reader)), remote};
}

// A frame as a client writes it (masked unless told otherwise).
std::string frame(std::uint8_t first, std::string_view payload, bool masked = true,
                  std::uint64_t announced = UINT64_MAX) {
  // UINT64_MAX stands for "announce the real size". Any other value goes into the header as it is,
  // while only the given payload follows: an empty payload announced as 1000 yields a head that
  // promises 1000 bytes that never come.
  const std::uint64_t n = announced == UINT64_MAX ? payload.size() : announced;
  std::string out(1, static_cast<char>(first));
  const char maskBit = masked ? static_cast<char>(0x80) : 0;
  if (n <= 125) {
    out.push_back(static_cast<char>(maskBit | static_cast<char>(n)));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(maskBit | 126));
    // Lengths go out high byte first, the cast keeping the low eight bits of each shift: 300
    // becomes 126, then 0x01, 0x2c.
    for (int s = 8; s >= 0; s -= 8) out.push_back(static_cast<char>(n >> s));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(n >> s));
  }
  // A fixed key keeps the bytes reproducible. It is sent even with an empty payload, because the
  // mask bit alone tells the receiver to expect four key bytes.
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) out.append(key, 4);
  if (!masked) return out.append(payload);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  }
  return out;
}

TEST(WsAcceptKey, HashesTheKeyExactlyAsSent) {
  EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The second key differs only by a leading space and must hash differently, so acceptKey may not
  // trim its input.
  EXPECT_NE(acceptKey(" dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsWriteFrame, UsesTheShortestLengthForm) {
  struct Case {
    std::size_t size;
    std::string header;
  };
  // The sizes sit on both sides of each switch: 125 is the last to fit the second byte, 126 the
  // first to need two more bytes, 65536 the first to need eight. Headers holding a zero byte are
  // built with an explicit length, since a plain literal would end at that byte.
  const std::vector<Case> cases = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    auto [server, peer] = link();
    const std::string payload(c.size, 'p');
    // Written from another thread because a payload of 64 KiB may not fit the socket buffer;
    // sendText could then block until the main thread reads.
    std::jthread writer([&, s = server.get()] { ASSERT_TRUE(s->sendText(payload)); });
    const std::string got = readAtLeast(*peer, c.header.size() + c.size);
    EXPECT_EQ(got.substr(0, c.header.size()), c.header) << c.size;
    EXPECT_EQ(got.substr(c.header.size()), payload) << c.size;
  }
}

TEST(WsRead, AssemblesFragmentsAnswersControlFramesAndAcceptsUnmasked) {
  auto [server, peer] = link();
  // Control frames sit between the fragments: the ping must be answered without ending or entering
  // the message, and the unasked pong dropped. The middle fragment is unmasked, so masking has to
  // be decided for each frame.
  ASSERT_TRUE(peer->write(frame(0x01, "Hel") + frame(0x89, "are you there?") +
                          frame(0x00, "lo ", false) + frame(0x8A, "unsolicited") +
                          frame(0x80, "world")));
  auto msg = server->read();
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "Hello world");
  // The pong echoes the 14 bytes of the ping after a two-byte head, 16 in all. The literal is
  // split because the hex escape would otherwise swallow the "a" of "are".
  EXPECT_EQ(readAtLeast(*peer, 16),
            "\x8a\x0e"
            "are you there?");

  ASSERT_TRUE(peer->write(frame(0x82, std::string("\x00\xff", 2), false)));
  auto binary = server->read();
  ASSERT_TRUE(binary);
  EXPECT_EQ(*binary, std::string("\x00\xff", 2));
}

TEST(WsRead, AssemblesMessagesDeliveredOneByteAtATime) {
  // Single-byte delivery splits every head, key and payload. The 300-byte fragment brings in the
  // two-byte length, and the closing empty frame checks that a message of no bytes is a result,
  // not an error.
  const std::string wire = frame(0x01, "frag") + frame(0x89, "p") +
                           frame(0x80, std::string(300, 'x')) + frame(0x82, "", false);
  auto stream = MemoryStream::inPieces(wire, 1);
  WsConn server(stream, std::make_unique<net::Reader>(*stream));
  auto first = server.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "frag" + std::string(300, 'x'));
  auto empty = server.read();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(stream->written(), "\x8a\x01p");
}

TEST(WsRead, AsksForRoomForEachDataFrameBeforeItsPayload) {
  auto [server, peer] = link();
  std::vector<std::pair<std::uint64_t, bool>> asked;
  const WsConn::Admit admitAll = [&](std::uint64_t length, bool fin) {
    asked.emplace_back(length, fin);
    return true;
  };
  ASSERT_TRUE(peer->write(frame(0x01, "Hel") + frame(0x89, "ping") + frame(0x80, "lo!!")));
  auto msg = server->read(admitAll);
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "Hello!!");
  // The ping in between is not asked about. Each length is that frame's own, not a running total:
  // 3 for "Hel", then 4 for "lo!!" with fin set.
  EXPECT_EQ(asked, (std::vector<std::pair<std::uint64_t, bool>>{{3, false}, {4, true}}));

  // Refused at the head: the read ends without waiting for a payload that
  // never comes.
  ASSERT_TRUE(peer->write(frame(0x81, "", true, 1000)));
  const auto refused = server->read([](std::uint64_t length, bool fin) {
    EXPECT_EQ(length, 1000u);
    EXPECT_TRUE(fin);
    return false;
  });
  ASSERT_FALSE(refused);
  // A refusal by the callback is reported as closed, unlike the built-in size limit, which gives
  // tooBig.
  EXPECT_EQ(refused.error().kind, net::Error::Kind::closed);
}

TEST(WsWriteFrame, WritesPiecesAsOneFrame) {
  auto [server, peer] = link();
  // The pieces add up to 8 + 0 + 3 + 1 = 12 bytes, the 0x0c in the single header; the empty piece
  // must not produce a frame or end the list.
  const std::string_view parts[] = {R"({"data":)", "", "[1]", "}"};
  ASSERT_TRUE(server->writeFrame(kText, parts));
  EXPECT_EQ(readAtLeast(*peer, 14), "\x81\x0c{\"data\":[1]}");
}

// A connection that breaks at any point of a read or a write gives an error
// value: never a crash, a hang or a message made of what came before.
TEST(WsConnFailures, AConnectionFailingAtAnyOperationGivesAnError) {
  const std::string wire = frame(0x01, "Hel") + frame(0x89, "ping") + frame(0x80, "lo");
  // Each round lets the exchange get one operation further before the stream fails. The loop ends
  // at the first n for which the read, the pong and the reply all succeed, and the bound of 1000
  // keeps a permanent failure from looping forever.
  for (std::size_t n = 0;; ++n) {
    ASSERT_LT(n, 1000u) << "the exchange never came through";
    auto stream = MemoryStream::inPieces(wire, 3);
    stream->failFrom(n);
    WsConn server(stream, std::make_unique<net::Reader>(*stream));
    auto msg = server.read();
    if (!msg) {
      EXPECT_TRUE(msg.error().is(net::Error::Kind::system)) << n << ": " << msg.error().message;
      continue;
    }
    EXPECT_EQ(*msg, "Hello") << n;
    auto sent = server.sendText("back");
    if (!sent) {
      EXPECT_TRUE(sent.error().is(net::Error::Kind::system)) << n << ": " << sent.error().message;
      continue;
    }
    EXPECT_EQ(stream->written(),
              "\x8a\x04ping"
              "\x81\x04"
              "back");
    break;
  }
}

// Payloads are read in pieces of 64 KiB. Each frame here spans several
// pieces, and each starts at a point in the message that is not a multiple
// of the four key bytes, so an unmasking that lost its place shows.
TEST(WsRead, PayloadsLongerThanOneReadArriveWholeAndUnmasked) {
  constexpr std::size_t kPiece = 64 << 10;
  const auto pattern = [](std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    // The pattern repeats only every 251 bytes, which shares no factor with the key length or the
    // piece size, so shifted, repeated or swapped pieces change the result.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed) % 251);
    return out;
  };
  const std::string first = pattern(5, 1);
  const std::string middle = pattern(2 * kPiece + 3, 2);
  const std::string ping = pattern(kPiece + 1, 3);
  const std::string last = pattern(kPiece - 2, 4);
  auto [server, peer] = link();
  // The server reads, the peer writes and the main thread drains the pong, all at once. Without
  // the draining, the server could block on its pong while the peer blocks on the rest of its
  // frames.
  std::jthread reader([&, s = server.get()] {
    auto msg = s->read();
    ASSERT_TRUE(msg);
    EXPECT_TRUE(*msg == first + middle + last) << "a message of " << msg->size() << " bytes";
  });
  std::jthread writer([&, p = peer] {
    ASSERT_TRUE(
        p->write(frame(0x01, first) + frame(0x00, middle) + frame(0x89, ping) + frame(0x80, last)));
  });
  // The ping is 64 KiB plus one byte, 0x10001, so the pong needs the eight-byte length form.
  const std::string pongHead("\x8a\x7f\x00\x00\x00\x00\x00\x01\x00\x01", 10);
  const std::string pong = readAtLeast(*peer, pongHead.size() + ping.size());
  EXPECT_TRUE(pong == pongHead + ping) << "a pong of " << pong.size() << " bytes";
}

// One close frame, whoever closes first, and nothing after it: a browser
// fails a connection that sends a second ("Close received after close").
TEST(WsRead, AnswersCloseWithNormalClosureOnceAndThenSendsNothing) {
  auto [server, peer] = link();
  // The peer closes with 1001 in mid-message. The partial text is discarded, read reports eof, and
  // the answer carries 1000 (0x03e8) instead of echoing the peer's code.
  ASSERT_TRUE(peer->write(frame(0x01, "partial") + frame(0x88, "\x03\xe9going away")));
  auto msg = server->read();
  ASSERT_FALSE(msg);
  EXPECT_TRUE(msg.error().is(net::Error::Kind::eof));
  EXPECT_FALSE(server->sendText("late"));
  (void)server->Close();
  EXPECT_EQ(readAll(*peer), "\x88\x02\x03\xe8");

  // Refused as too big: the 1009 close is the only one.
  auto [big, bigPeer] = link();
  ASSERT_TRUE(bigPeer->write(frame(0x81, "", true, kMaxMessage + 1)));
  ASSERT_FALSE(big->read());
  (void)big->Close();
  // The length 9 is two bytes of code, 1009 as 0x03f1, plus the seven of "too big". Reading to the
  // end of the stream would reveal a second close frame.
  EXPECT_EQ(readAll(*bigPeer), "\x88\x09\x03\xf1too big");
}

TEST(WsGoAway, SaysGoingAwayOnceAndWaitsForThePagesAnswer) {
  auto [server, peer] = link();
  ASSERT_TRUE(server->goAway(in(std::chrono::seconds(5))));
  EXPECT_FALSE(server->goAway(in(std::chrono::seconds(5))));
  EXPECT_FALSE(server->sendText("late"));
  // Two bytes of code, 1001, and ten of text make the length 0x0c. The refused second goAway and
  // sendText must add nothing, which the empty read at the end confirms.
  const std::string goodbye("\x88\x0c\x03\xe9going away", 14);
  EXPECT_EQ(readAtLeast(*peer, goodbye.size()), goodbye);
  // The connection stays open until the page answers; nothing follows.
  ASSERT_TRUE(peer->write(frame(0x88, "\x03\xe9")));
  auto msg = server->read();
  ASSERT_FALSE(msg);
  EXPECT_TRUE(msg.error().is(net::Error::Kind::eof));
  (void)server->Close();
  EXPECT_EQ(readAll(*peer), "");

  // After a close of its own, the page hears no goodbye.
  auto [closed, closedPeer] = link();
  (void)closed->Close();
  EXPECT_FALSE(closed->goAway(in(std::chrono::seconds(5))));
  EXPECT_EQ(readAll(*closedPeer), "\x88\x02\x03\xe8");
}

TEST(WsRead, UnknownOpcodeIsABadFrameAndNothingIsSent) {
  // Both ends of the two undefined opcode ranges are tried: 3 to 7 for data, 11 to 15 for control.
  // Unlike an oversized message, this error sends no close frame.
  for (const int opcode : {3, 7, 11, 15}) {
    auto [server, peer] = link();
    ASSERT_TRUE(peer->write(frame(static_cast<std::uint8_t>(0x80 | opcode), "x")));
    auto msg = server->read();
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().message, "bad frame");
    server.reset();  // closes; the peer must see only the end of the stream
    EXPECT_EQ(readAll(*peer), "");
  }
}

TEST(WsRead, MessagesUpTo64MiBAreReturnedAndLargerOnesRefused) {
  const std::size_t half = kMaxMessage / 2;
  const std::string chunk(half, 'z');
  struct Case {
    std::string name;
    std::string wire;
    bool fits;
  };
  // In "one byte more" each fragment fits and only their sum is too large, so the limit must count
  // what is already assembled. The header-only cases must be refused on the announced length, as
  // no payload follows. A length with the top bit set would look negative, and so small, in a
  // signed comparison.
  const std::vector<Case> cases = {
      {"exactly 64 MiB in two fragments", frame(0x01, chunk, false) + frame(0x80, chunk, false),
       true},
      {"one byte more", frame(0x01, chunk, false) + frame(0x80, chunk + "!", false), false},
      {"single frame over the limit", frame(0x81, "", true, kMaxMessage + 1), false},
      {"64-bit length with the top bit", frame(0x81, "", true, 0x8000000000000000ull), false},
      {"control frame over the limit", frame(0x89, "", true, kMaxMessage + 1), false},
  };
  for (const auto& c : cases) {
    auto [server, peer] = link();
    std::jthread writer([&, p = peer] { (void)p->write(c.wire); });
    auto msg = server->read();
    if (c.fits) {
      ASSERT_TRUE(msg) << c.name;
      EXPECT_EQ(msg->size(), kMaxMessage) << c.name;
      continue;
    }
    ASSERT_FALSE(msg) << c.name;
    EXPECT_TRUE(msg.error().is(net::Error::Kind::tooBig)) << c.name;
    EXPECT_EQ(msg.error().message, "message too big");
    // The peer's remaining bytes are never read; look for the close frame.
    const std::string got = readAtLeast(*peer, 11);
    EXPECT_EQ(got.substr(0, 11), "\x88\x09\x03\xf1too big") << c.name;
    server.reset();
    // The writer may still be blocked on bytes the server never read. Closing the peer ends that
    // write, so the thread can be joined at the end of the round; its result is ignored for the
    // same reason.
    peer->close();
  }
}

TEST(WsWriteFrame, ConcurrentWritersNeverInterleaveFrames) {
  auto [server, peer] = link();
  constexpr int kThreads = 4;
  constexpr int kFrames = 50;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t, s = server.get()] {
        // Each thread has its own letter and length, so a torn frame shows up as mixed letters or
        // a misplaced head. Above 65535 bytes every header is 10 bytes long, which the total and
        // the parsing below rely on.
        const std::string payload(70000 + static_cast<std::size_t>(t), static_cast<char>('a' + t));
        for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(s->sendText(payload));
      });
    }
    // Read while writing: the socket buffer is far smaller than the total.
    std::size_t total = 0;
    for (int t = 0; t < kThreads; ++t)
      total += kFrames * (70000 + static_cast<std::size_t>(t) + 10);
    std::string wire = readAtLeast(*peer, total);
    std::size_t at = 0;
    int frames = 0;
    while (at + 10 <= wire.size()) {
      ASSERT_EQ(static_cast<unsigned char>(wire[at]), 0x81);
      std::uint64_t n = 0;
      for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<unsigned char>(wire[at + 2 + i]);
      const std::string_view payload(wire.data() + at + 10, n);
      ASSERT_EQ(payload.find_first_not_of(payload[0]), std::string_view::npos);
      at += 10 + n;
      ++frames;
    }
    EXPECT_EQ(frames, kThreads * kFrames);
  }
}

// rejectWS and acceptWS work on a ResponseWriter, as the front door has one.
struct Handshake {
  net::ConnPtr peer;
  std::unique_ptr<net::ResponseWriter> w;
};

// The reader is handed to the ResponseWriter together with the connection, so bytes it has already
// buffered stay available to whatever takes the connection over.
Handshake handshake() {
  auto pair = net::connPair();
  EXPECT_TRUE(pair);
  auto [local, remote] = *pair;
  remote->setDeadline(in(std::chrono::seconds(10)));
  auto reader = std::make_unique<net::Reader>(*local);
  return {remote, std::make_unique<net::ResponseWriter>(local, std::move(reader), false, true)};
}

// The accept value belongs to the sample key used in these tests; a handshake with another key
// cannot be compared with this text.
constexpr std::string_view kAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

TEST(WsRejectWS, CompletesTheHandshakeThenClosesWithCodeAndReason) {
  struct Case {
    std::string reason;
    std::string frame;
  };
  const std::string longReason(200, 'r');
  // The code 4902 is 0x1326, and the length counts its two bytes plus the reason. A control frame
  // carries at most 125 (0x7d) bytes, so the 200-byte reason is cut to kMaxCloseReason.
  const std::vector<Case> cases = {
      {"", "\x88\x02\x13\x26"},
      {"no", "\x88\x04\x13\x26no"},
      {longReason, "\x88\x7d\x13\x26" + longReason.substr(0, kMaxCloseReason)},
  };
  for (const auto& c : cases) {
    auto [peer, w] = handshake();
    // rejectWS does not return until the page answers or its time runs out, so it runs on its own
    // thread while the main thread plays the page.
    std::jthread refuse(
        [&, wp = w.get()] { rejectWS(*wp, "dGhlIHNhbXBsZSBub25jZQ==", 4902, c.reason); });
    const std::string expected = std::string(kAnswer) + c.frame;
    EXPECT_EQ(readAtLeast(*peer, expected.size()), expected);
    ASSERT_TRUE(peer->write("\x88\x82\x00\x00\x00\x00\x03\xe8"));  // the page's own close
    EXPECT_EQ(readAll(*peer), "");
  }
}

TEST(WsRejectWS, NamesTheFirstOfferedSubprotocolSoThatBrowsersReadTheRefusal) {
  struct Case {
    std::vector<std::string> offered;  // Sec-WebSocket-Protocol headers
    std::string first;
  };
  // Only the first item of the first header counts, with surrounding spaces removed. If that item
  // is empty or not a valid token the result is empty; later offers are not tried, so ", chat"
  // does not yield "chat".
  const std::vector<Case> cases = {
      {{}, ""},
      {{"obswebsocket.json"}, "obswebsocket.json"},
      {{" obswebsocket.msgpack , obswebsocket.json"}, "obswebsocket.msgpack"},
      {{"chat", "superchat"}, "chat"},
      {{""}, ""},
      {{", chat"}, ""},
      {{"two words, chat"}, ""},
      {{"x\"y"}, ""},
  };
  for (const auto& c : cases) {
    net::Request request;
    for (const auto& value : c.offered) request.headers.add("Sec-WebSocket-Protocol", value);
    EXPECT_EQ(firstSubprotocol(request), c.first) << ::testing::PrintToString(c.offered);
  }

  auto stream = std::make_shared<MemoryStream>();
  net::ResponseWriter w(stream, std::make_unique<net::Reader>(*stream), false, true);
  rejectWS(w, "dGhlIHNhbXBsZSBub25jZQ==", 4902, "no", "obswebsocket.json");
  EXPECT_EQ(stream->written(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "Sec-WebSocket-Protocol: obswebsocket.json\r\n\r\n\x88\x04\x13\x26no");
}

TEST(WsRejectWS, GivesUpOnASilentPageAfterThreeSeconds) {
  auto [peer, w] = handshake();
  const auto started = net::Clock::now();
  rejectWS(*w, "k", 4900, "x");
  const auto took = net::Clock::now() - started;
  // The lower bound leaves 100 ms of slack under the three seconds, and the upper one is scaled
  // for slow machines.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, testing::scaled(std::chrono::seconds(6)));
  (void)readAll(*peer);
}

TEST(WsRejectWS, WaitsForThePageThreeSecondsAtMost) {
  auto stream =
      std::make_shared<MemoryStream>(std::vector<std::string>{}, MemoryStream::End::silence);
  net::ResponseWriter w(stream, std::make_unique<net::Reader>(*stream), false, true);
  const auto before = net::Clock::now();
  rejectWS(w, "dGhlIHNhbXBsZSBub25jZQ==", 4900, "x");
  const auto after = net::Clock::now();
  // The deadline is set at some moment between the two clock readings, so it must lie between each
  // of them plus kRefusalLimit. This checks the limit exactly, without depending on how long a
  // wait took.
  EXPECT_GE(stream->readDeadline(), before + kRefusalLimit);
  EXPECT_LE(stream->readDeadline(), after + kRefusalLimit);
  EXPECT_EQ(stream->written(), std::string(kAnswer) + "\x88\x03\x13\x24x");
  EXPECT_TRUE(stream->closed());
}

TEST(WsAcceptWS, AnswersTheHandshakeAndKeepsBytesSentAlongWithIt) {
  auto pair = net::connPair();
  ASSERT_TRUE(pair);
  auto [local, remote] = *pair;
  remote->setDeadline(in(std::chrono::seconds(10)));
  // The first frame arrived together with the request head.
  ASSERT_TRUE(remote->write(frame(0x81, "early")));
  auto reader = std::make_unique<net::Reader>(*local);
  // Pulls the early frame out of the socket into the reader's buffer. From here only this reader
  // has it, so acceptWS must pass the same reader on or "early" would be lost.
  ASSERT_TRUE(reader->fill());
  net::ResponseWriter w(local, std::move(reader), false, true);
  auto ws = acceptWS(w, "dGhlIHNhbXBsZSBub25jZQ==");
  ASSERT_TRUE(ws);
  EXPECT_EQ(readAtLeast(*remote, kAnswer.size()), kAnswer);
  auto msg = (*ws)->read();
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "early");
  EXPECT_FALSE(acceptWS(w, "again"));  // the connection is already taken
  (void)(*ws)->Close();
  // The 101 answer was consumed above, so finding just the close frame also shows that the refused
  // second acceptWS wrote nothing.
  EXPECT_EQ(readAll(*remote), "\x88\x02\x03\xe8");
}

}  // namespace
}  // namespace kelvane::wsconn
