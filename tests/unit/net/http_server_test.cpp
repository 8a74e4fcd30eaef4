#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "memory_stream.h"
#include "net/reader.h"
#include "test_support.h"

namespace kelvane::net {
namespace {

using testing::connectTo;
using testing::LoopbackServer;
using testing::MemoryStream;
using testing::readAll;
using testing::readAtLeast;
using testing::readUntil;

// Echoes what the handler saw, so tests can check the parsed request.
void describe(ResponseWriter& w, const Request& r) {
  std::string body = r.method + " " + r.path + "\n";
  for (const auto& [k, v] : r.query) body += "q:" + k + "=" + v + "\n";
  for (const auto& [k, v] : r.headers.fields()) body += "h:" + k + "=" + v + "\n";
  (void)w.respond(200, {{"Content-Type", "text/plain"}}, body);
}

std::string bodyOf(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

// What the handler of `describe` would see, read straight off a stream.
std::string describeHead(Stream& stream) {
  Reader reader(stream);
  auto head = readRequest(reader, 1 << 20);
  if (!head) return "failed";
  const Request& r = head->request;
  std::string out = r.method + " " + r.path + "\n";
  for (const auto& [k, v] : r.query) out += "q:" + k + "=" + v + "\n";
  for (const auto& [k, v] : r.headers.fields()) out += "h:" + k + "=" + v + "\n";
  return out;
}

TEST(ReadRequest, ParsesRequestHeadEvenWhenItArrivesInPieces) {
  const std::string request =
      "GET /a%20b/c?x=1&y=%5Bfe80::1%2512%5D&z=a+b&bad=%zz HTTP/1.1\r\n"
      "Host: h\r\nX-Two: 1\r\nx-two: 2\r\nConnection: close\r\n\r\n";
  const std::string expected =
      "GET /a b/c\nq:x=1\nq:y=[fe80::1%12]\nq:z=a b\nh:Host=h\nh:X-Two=1\nh:x-two=2\n"
      "h:Connection=close\n";
  // Split the head at every position: the parser must not depend on how
  // the bytes are packetised.
  for (std::size_t split = 1; split < request.size(); ++split) {
    auto stream = MemoryStream::cutAt(request, split);
    EXPECT_EQ(describeHead(*stream), expected) << "split at " << split;
  }
  EXPECT_EQ(describeHead(*MemoryStream::inPieces(request, 1)), expected) << "byte by byte";
}

// A connection that breaks at any point while the head is read is a client
// that went away: never a crash, a hang or a half-read request.
TEST(ReadRequest, AConnectionFailingAtAnyOperationIsAClientGone) {
  const std::string request = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  for (std::size_t n = 0;; ++n) {
    ASSERT_LT(n, 1000u) << "the head never came through";
    auto stream = MemoryStream::inPieces(request, 3);
    stream->failFrom(n);
    Reader reader(*stream);
    auto head = readRequest(reader, 1 << 20);
    if (head) {
      EXPECT_EQ(head->request.path, "/x");
      EXPECT_GT(n, 0u);
      break;
    }
    EXPECT_EQ(head.error(), HeadFailure::gone) << "failing from operation " << n;
  }
}

TEST(ReadRequest, SortsBadAndOversizedHeadsFromAClientGone) {
  struct Case {
    std::string name;
    std::string input;
    MemoryStream::End end;
    HeadFailure failure;
  };
  using End = MemoryStream::End;
  const std::vector<Case> cases = {
      {"garbage request line", "HELLO\r\n\r\n", End::eof, HeadFailure::badRequest},
      {"malformed path escape", "GET /%zz HTTP/1.1\r\n\r\n", End::eof, HeadFailure::badRequest},
      {"head over the limit", "GET / HTTP/1.1\r\nX: " + std::string(100, 'x') + "\r\n\r\n",
       End::eof, HeadFailure::tooLarge},
      {"the stream ends inside the head", "GET / HTTP/1.1\r\nHost:", End::eof, HeadFailure::gone},
      {"the client falls silent past its deadline", "GET / HTTP/1.1\r\n", End::silence,
       HeadFailure::gone},
  };
  for (const auto& c : cases) {
    auto stream = MemoryStream::inPieces(c.input, 5, c.end);
    stream->setReadDeadline(Clock::now() + std::chrono::seconds(10));
    Reader reader(*stream);
    auto head = readRequest(reader, 64);
    ASSERT_FALSE(head) << c.name;
    EXPECT_EQ(head.error(), c.failure) << c.name;
  }
}

TEST(HttpServer, AnswersMalformedAndOversizedHeadsAndCloses) {
  LoopbackServer server(describe);
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"garbage request line", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"space in header name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"malformed path escape", "GET /%zz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"header block over 1 MiB",
       "GET / HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    auto conn = connectTo(server.address());
    ASSERT_TRUE(conn);
    (void)conn->write(c.request);
    const std::string response = readAll(*conn);
    EXPECT_TRUE(response.starts_with(c.status)) << c.name << ": " << response.substr(0, 60);
  }
}

TEST(HttpServer, ClosesConnectionWithoutAnswerWhenHeadIsNotCompleteInTime) {
  ServerOptions options;
  options.headerTimeout = std::chrono::milliseconds(300);
  LoopbackServer server(describe, options);
  auto conn = connectTo(server.address());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->write("GET / HTTP/1.1\r\nHost: x\r\n"));
  const auto started = Clock::now();
  EXPECT_EQ(readAll(*conn), "");
  EXPECT_LT(Clock::now() - started,
            testing::scaled(std::chrono::seconds(5)));  // not the client's own deadline
}

TEST(HttpServer, KeepsConnectionAliveAcrossRequests) {
  LoopbackServer server(describe);
  auto conn = connectTo(server.address());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(
      conn->write("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n"
                  "Connection: close\r\n\r\n"));
  const std::string all = readAll(*conn);
  EXPECT_NE(all.find("GET /one\n"), std::string::npos);
  EXPECT_NE(all.find("GET /two\n"), std::string::npos);
}

TEST(HttpServer, HijackHandsOverBytesSentBehindTheHead) {
  LoopbackServer server([](ResponseWriter& w, const Request&) {
    auto taken = w.hijack();
    ASSERT_TRUE(taken);
    char buf[5];
    ASSERT_TRUE(taken->reader->readFull(buf));
    (void)taken->conn->write("got:" + std::string(buf, 5));
    taken->conn->close();
  });
  auto conn = connectTo(server.address());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->write("GET / HTTP/1.1\r\nHost: x\r\n\r\nhello"));
  EXPECT_EQ(readAll(*conn), "got:hello");
}

TEST(HttpServer, ErrorFormAndHeadRequests) {
  LoopbackServer server([](ResponseWriter& w, const Request&) { (void)w.error(404, "not found"); });
  auto conn = connectTo(server.address());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->write("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
  const std::string response = readAll(*conn);
  EXPECT_TRUE(response.starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_NE(response.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(response.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_NE(response.find("\r\nContent-Length: 10\r\n"), std::string::npos);
  EXPECT_NE(response.find("\r\nDate: "), std::string::npos);
  EXPECT_EQ(bodyOf(response), "not found\n");

  auto head = connectTo(server.address());
  ASSERT_TRUE(head);
  ASSERT_TRUE(head->write("HEAD / HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(bodyOf(readAll(*head)), "");
}

TEST(HttpServer, CloseEndsIdleAndTakenOverConnections) {
  testing::Flag taken;
  auto server = std::make_unique<LoopbackServer>([&](ResponseWriter& w, const Request&) {
    auto hijacked = w.hijack();
    taken.set();
    char c;
    while (hijacked->reader->read({&c, 1})) {
    }
  });
  auto idle = connectTo(server->address());
  auto held = connectTo(server->address());
  ASSERT_TRUE(idle && held);
  ASSERT_TRUE(held->write("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(taken.waitFor(std::chrono::seconds(10)));
  server.reset();  // must not hang on either connection
  EXPECT_EQ(readAll(*idle), "");
  EXPECT_EQ(readAll(*held), "");
}

// Heads up to the 1 MiB limit are served whatever their shape: Beast's own
// field storage cannot hold a field of 64 KiB, so this is where it breaks.
TEST(HttpServer, ServesHeadsUpToTheLimitAndRefusesOneByteMore) {
  // Sizes of what the handler saw, so huge heads need no huge answers.
  LoopbackServer server([](ResponseWriter& w, const Request& r) {
    std::string body = "path:" + std::to_string(r.path.size());
    for (const auto& [k, v] : r.headers.fields())
      body.append(" ")
          .append(std::to_string(k.size()))
          .append("=")
          .append(std::to_string(v.size()));
    (void)w.respond(200, {}, body);
  });
  constexpr std::size_t kLimit = 1 << 20;
  const std::string line = "GET / HTTP/1.1\r\n";
  // A head of `total` bytes: the request line, one field X-Big, the blank line.
  auto headOf = [&](std::size_t total) {
    const std::size_t fixed = line.size() + std::string("X-Big: \r\n\r\n").size();
    return line + "X-Big: " + std::string(total - fixed, 'v') + "\r\n\r\n";
  };
  std::string manyFields = line;
  while (manyFields.size() < kLimit) manyFields += "X-Field: " + std::string(40, 'f') + "\r\n";
  manyFields += "\r\n";
  std::string escapedTarget = "GET /";
  for (int i = 0; i < 300'000; ++i) escapedTarget += "%41";
  escapedTarget += " HTTP/1.1\r\n\r\n";

  struct Case {
    std::string name;
    std::string request;
    std::string expected;  // status line, then (for 200) the sizes seen
  };
  const std::vector<Case> cases = {
      {"value of 65,534", line + "X-Big: " + std::string(65'534, 'v') + "\r\n\r\n",
       "200 path:1 5=65534"},
      {"value of 65,535", line + "X-Big: " + std::string(65'535, 'v') + "\r\n\r\n",
       "200 path:1 5=65535"},
      {"value of 900 KiB", line + "X-Big: " + std::string(900 << 10, 'v') + "\r\n\r\n",
       "200 path:1 5=921600"},
      {"name of 65,534", line + std::string(65'534, 'n') + ": v\r\n\r\n", "200 path:1 65534=1"},
      {"protocol list of 200 KiB",
       line + "Sec-WebSocket-Protocol: " + std::string(200 << 10, 'p') + "\r\n\r\n",
       "200 path:1 22=204800"},
      {"target of 900 KB decoding to 300 KB", escapedTarget, "200 path:300001"},
      {"head of exactly 1 MiB, a next request behind it", headOf(kLimit) + "GET / HTTP/1.1\r\n\r\n",
       "200 path:1 5=" + std::to_string(kLimit - line.size() - 11)},
      {"head of 1 MiB + 1", headOf(kLimit + 1), "431"},
      {"many small fields over 1 MiB", manyFields, "431"},
      {"folded value beyond what the parser unfolds",
       line + "X-Fold: a\r\n " + std::string(8 << 10, 'b') + "\r\n\r\n", "431"},
  };
  for (const auto& c : cases) {
    auto conn = connectTo(server.address());
    ASSERT_TRUE(conn);
    // Written from a thread: a refused head is answered before it is all read.
    std::jthread writer([&] { (void)conn->write(c.request); });
    const std::string response = readUntil(*conn, "\r\n\r\n");
    std::string got = response.substr(9, 3);
    if (got == "200") {
      const auto length = response.find("Content-Length: ");
      ASSERT_NE(length, std::string::npos) << c.name;
      const std::size_t n = std::stoul(response.substr(length + 16));
      got.append(" ").append(readAtLeast(*conn, n).substr(0, n));
    }
    EXPECT_EQ(got, c.expected) << c.name;
    conn->close();
  }
}

// Each held connection keeps its thread, so every one needs a thread to
// have been waiting for it; and once the threads beyond the ones kept have
// idled out, one still waits for the next connection.
TEST(HttpServer, ServesMoreHeldConnectionsThanThreadsKeptWaiting) {
  constexpr int kHeld = 6;
  std::mutex mu;
  std::condition_variable changed;
  int holding = 0;
  bool release = false;
  // Connection threads alive, counted as they start and end.
  std::atomic<int> alive{0};
  ServerOptions options;
  options.connectionThreads.maxIdle = 2;
  options.connectionThreads.idleKeep = std::chrono::milliseconds(20);
  options.connectionThreads.startThread = [&alive](std::move_only_function<void()> body) {
    ++alive;
    return std::thread([&alive, body = std::move(body)]() mutable {
      body();
      --alive;
    });
  };
  LoopbackServer server(
      [&](ResponseWriter& w, const Request& r) {
        if (r.path == "/hold") {
          std::unique_lock lock(mu);
          ++holding;
          changed.notify_all();
          changed.wait(lock, [&] { return release; });
        }
        describe(w, r);
      },
      options);
  std::vector<ConnPtr> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(connectTo(server.address()));
    ASSERT_TRUE(held.back());
    ASSERT_TRUE(held.back()->write("GET /hold HTTP/1.1\r\nConnection: close\r\n\r\n"));
  }
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, testing::scaled(std::chrono::seconds(10)),
                                 [&] { return holding == kHeld; }));
    release = true;
  }
  changed.notify_all();
  for (const auto& c : held) EXPECT_TRUE(bodyOf(readAll(*c)).starts_with("GET /hold\n"));

  EXPECT_TRUE(testing::eventually([&] { return alive == 1; })) << alive << " threads left";
  auto next = connectTo(server.address());
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->write("GET /next HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(bodyOf(readAll(*next)).starts_with("GET /next\n"));
}

// A client that sends requests and reads none of the answers: once the
// buffers between them are full the server's write waits, and its deadline
// ends the connection instead of holding it, its thread and its descriptor.
TEST(HttpServer, ClosesAConnectionWhoseClientReadsNothingAtTheWriteDeadline) {
  ServerOptions options;
  options.writeTimeout = std::chrono::milliseconds(300);
  const std::string answer(256 << 10, 'a');
  LoopbackServer server(
      [&](ResponseWriter& w, const Request&) { (void)w.respond(200, {}, answer); }, options);
  auto conn = connectTo(server.address());
  ASSERT_TRUE(conn);
  std::string requests;
  for (int i = 0; i < 64; ++i) requests += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // Goes on until the server stops reading, and fails once it has closed;
  // the client's own deadline ends it if the server never does.
  Result<void> sent;
  while ((sent = conn->write(requests))) {
  }
  EXPECT_FALSE(sent.error().is(Error::Kind::timeout))
      << "the server still holds the connection: " << sent.error().message;

  auto next = connectTo(server.address());
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->write("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(bodyOf(readAll(*next)), answer);
}

// At the bound the server takes no further connection; the next one waits
// in the listener's queue until one ends, and is then served as usual.
TEST(HttpServer, StopsAcceptingAtTheConnectionBoundAndResumesWhenOneEnds) {
  constexpr int kBound = 2;
  std::mutex mu;
  std::condition_variable changed;
  int open = 0;
  int most = 0;
  int releases = 0;
  ServerOptions options;
  options.maxConnections = kBound;
  LoopbackServer server(
      [&](ResponseWriter& w, const Request& r) {
        {
          std::unique_lock lock(mu);
          most = std::max(most, ++open);
          changed.notify_all();
          if (r.path == "/hold") {
            changed.wait(lock, [&] { return releases > 0; });
            --releases;
          }
          --open;  // every request closes its connection
        }
        describe(w, r);
      },
      options);
  auto waitOpen = [&](int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, testing::scaled(std::chrono::seconds(10)),
                            [&] { return open == n; });
  };
  auto release = [&] {
    std::lock_guard lock(mu);
    ++releases;
    changed.notify_all();
  };
  std::vector<ConnPtr> held;
  for (int i = 0; i < kBound; ++i) {
    held.push_back(connectTo(server.address()));
    ASSERT_TRUE(held.back());
    ASSERT_TRUE(held.back()->write("GET /hold HTTP/1.1\r\nConnection: close\r\n\r\n"));
  }
  ASSERT_TRUE(waitOpen(kBound));

  auto next = connectTo(server.address());
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->write("GET /next HTTP/1.1\r\nConnection: close\r\n\r\n"));
  next->setReadDeadline(Clock::now() + std::chrono::milliseconds(500));
  char c;
  auto early = next->read({&c, 1});
  ASSERT_FALSE(early) << "served beyond the bound";
  EXPECT_TRUE(early.error().is(Error::Kind::timeout)) << early.error().message;

  release();
  next->setReadDeadline(testing::in(std::chrono::seconds(10)));
  EXPECT_TRUE(bodyOf(readAll(*next)).starts_with("GET /next\n"));
  release();
  for (const auto& h : held) EXPECT_TRUE(bodyOf(readAll(*h)).starts_with("GET /hold\n"));
  std::lock_guard lock(mu);
  EXPECT_EQ(most, kBound);
}

TEST(HttpServer, DropsAConnectionThatGetsNoThreadAndServesTheNext) {
  std::atomic<bool> refuse{true};
  ServerOptions options;
  options.connectionThreads.startThread = testing::refusingWhile(refuse);
  options.connectionThreads.maxIdle = 0;
  LoopbackServer server(describe, options);
  auto first = connectTo(server.address());
  ASSERT_TRUE(first);
  (void)first->write("GET /first HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(readAll(*first), "");

  refuse = false;
  auto second = connectTo(server.address());
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->write("GET /second HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(bodyOf(readAll(*second)).starts_with("GET /second\n"));
}

TEST(HttpServer, AConnectionThatRunsOutOfMemoryEndsAloneAndTheNextIsServed) {
  LoopbackServer server([](ResponseWriter& w, const Request& r) {
    if (r.path == "/large") throw std::bad_alloc();
    describe(w, r);
  });
  auto first = connectTo(server.address());
  ASSERT_TRUE(first);
  (void)first->write("GET /large HTTP/1.1\r\n\r\n");
  EXPECT_EQ(readAll(*first), "");

  auto second = connectTo(server.address());
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->write("GET /second HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(bodyOf(readAll(*second)).starts_with("GET /second\n"));
}

}  // namespace
}  // namespace kelvane::net
