#include "relay/obs_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "front/front_door.h"
#include "net/url_decode.h"
#include "platform/sockets.h"
#include "relay/obs_session.h"
#include "relay/policy.h"
#include "test_support.h"
#include "wsconn/ws_conn.h"

namespace kelvane::relay {
namespace {

using testing::connectTo;
using testing::eventually;
using testing::in;
using testing::LoopbackServer;
using testing::readAll;
using testing::readAtLeast;
using testing::readUntil;
using testing::refusal;

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

std::string upgradeRequest(std::string_view target, std::string_view origin,
                           std::string_view extra = "") {
  std::string r =
      "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:4456\r\n" +
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + std::string(kKey) +
      "\r\nSec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) r += "Origin: " + std::string(origin) + "\r\n";
  return r + std::string(extra) + "\r\n";
}

// Sends one request on a new connection; returns all that comes back.
std::string exchangeAt(const std::string& address, const std::string& request) {
  auto conn = connectTo(address);
  if (!conn) return {};
  (void)conn->write(request);
  // A refused page answers the close so the server does not wait 3 s.
  std::string got = readUntil(*conn, "\r\n\r\n");
  if (got.starts_with("HTTP/1.1 101")) {
    std::string close = readAtLeast(*conn, 2);
    const std::size_t need = close.size() < 2 ? 0 : 2 + static_cast<unsigned char>(close[1]);
    if (close.size() < need) close += readAtLeast(*conn, need - close.size());
    got += close;
    (void)conn->write(std::string("\x88\x80\x00\x00\x00\x00", 6));
  }
  // Plain answers keep the connection open: read exactly their body.
  const auto length = got.find("Content-Length: ");
  if (length != std::string::npos) {
    const std::size_t n = std::stoul(got.substr(length + 16));
    return got + readAtLeast(*conn, n);
  }
  return got + readAll(*conn);
}

// The relay behind a real front door on a free port.
struct Stack {
  explicit Stack(ObsRelayOptions options = {})
      : relay(std::move(options)), front(*front::OriginPolicy::built(), {.obs = &relay}) {}
  ObsRelay relay;
  front::FrontDoor front;
  LoopbackServer server{
      [this](net::ResponseWriter& w, const net::Request& r) { front.ServeHTTP(w, r); }};
};

class RelayTest : public ::testing::Test {
 protected:
  // A new relay and front door in place of the current ones.
  void restart(ObsRelayOptions options) {
    stack_.reset();
    stack_ = std::make_unique<Stack>(std::move(options));
  }
  ObsRelay& relay() { return stack_->relay; }
  std::string address() const { return stack_->server.address(); }

  std::string exchange(const std::string& request) { return exchangeAt(address(), request); }

  std::unique_ptr<Stack> stack_ = std::make_unique<Stack>();
};

TEST_F(RelayTest, RefusesBadAndUnreachableTargets) {
  ASSERT_FALSE(isLocal(*net::IpAddr::parse("8.8.8.8")));  // refused before any connection
  auto silent = net::Listener::listen("127.0.0.1", 0);    // accepts in the kernel, never answers
  ASSERT_TRUE(silent);
  LoopbackServer web(
      [](net::ResponseWriter& w, const net::Request&) { (void)w.error(404, "nope"); });
  restart({.dialTimeout = std::chrono::milliseconds(300)});
  const std::string silentAddr = "127.0.0.1:" + std::to_string((*silent)->port());
  struct Case {
    std::string query;
    int code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"port=4455", 4901, "Check the OBS computer and port in Connections"},
      {"host=192.168.1.20&port=0", 4901, "Check the OBS computer and port in Connections"},
      {"host=obs%20pc", 4901, "Check the OBS computer and port in Connections"},
      {"host=obs&port=44a", 4901, "Check the OBS computer and port in Connections"},
      {"host=[8.8.8.8]", 4901, "8.8.8.8 isn't on this network"},
      {"host=127.0.0.1&port=1", 4900, "Can't reach OBS at 127.0.0.1:1"},
      {"host=%20127.0.0.1%20&port=%2B1", 4900, "Can't reach OBS at 127.0.0.1:+1"},
      {"host=127.0.0.1&port=" + web.address().substr(10), 4900,
       "Something answered at " + web.address() + ", but it isn't OBS"},
      {"host=127.0.0.1&port=" + silentAddr.substr(10), 4900,
       "Something answered at " + silentAddr + ", but it isn't OBS"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(exchange(upgradeRequest("/obs?" + c.query, "http://localhost"))),
              std::make_pair(c.code, c.reason))
        << c.query;
  }
  EXPECT_EQ(relay().active(), 0);
}

TEST_F(RelayTest, CutsLongReasonsToTheCloseFramesRoom) {
  restart({.resolve = [](const std::string& host, net::Deadline,
                         net::SocketHandle) -> net::Result<std::vector<net::IpAddr>> {
    return net::fail(net::Error::Kind::resolve, "lookup " + host + ": no such host");
  }});
  const std::string host(240, 'h');
  const auto [code, reason] =
      refusal(exchange(upgradeRequest("/obs?host=" + host, "http://localhost")));
  EXPECT_EQ(code, 4900);
  EXPECT_EQ(reason, ("Can't reach OBS at " + host + ":4455").substr(0, wsconn::kMaxCloseReason));
}

// A fake OBS: records the handshake it receives, answers with `answer`,
// then echoes everything back with a prefix.
class FakeObs {
 public:
  explicit FakeObs(std::string answer) : answer_(std::move(answer)) {
    listener_ = std::move(*net::Listener::listen("127.0.0.1", 0));
    thread_ = std::jthread([this] {
      for (;;) {
        auto conn = listener_->accept();
        if (!conn) return;
        sessions_.emplace_back([this, c = *conn] { session(*c); });
      }
    });
  }
  ~FakeObs() {
    listener_->close();
    thread_.join();
    sessions_.clear();
  }
  std::string port() const { return std::to_string(listener_->port()); }
  std::string handshake() {
    std::lock_guard lock(mu_);
    return handshake_;
  }

 private:
  void session(net::Conn& c) {
    c.setDeadline(in(std::chrono::seconds(10)));
    const std::string head = readUntil(c, "\r\n\r\n");
    {
      std::lock_guard lock(mu_);
      handshake_ = head;
    }
    if (!c.write(answer_)) return;
    char buf[4096];
    while (auto n = c.read(buf)) {
      if (!c.write("echo:" + std::string(buf, *n))) return;
    }
  }

  std::string answer_;
  std::unique_ptr<net::Listener> listener_;
  std::mutex mu_;
  std::string handshake_;
  std::vector<std::jthread> sessions_;
  std::jthread thread_;
};

TEST_F(RelayTest, RelaysHandshakeAnswerAndBytesAndReportsSessions) {
  FakeObs obs(
      "HTTP/1.1 101 Whatever\r\nupgrade: websocket\r\nSec-WebSocket-Accept: abc\r\n"
      "sec-websocket-protocol: obswebsocket.json\r\nConnection: Upgrade\r\n"
      "X-Two: 1\r\nx-two: 2\r\n\r\n\x81\x05hello");
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> changes;
  restart({.onChange = [&](const SessionChange& c) {
    std::lock_guard lock(mu);
    changes.push_back(std::to_string(c.active) + " " + c.obsAddress + " " + c.origin);
    changed.notify_all();
  }});
  const std::string origin = "HTTP://Localhost:3000/";
  auto page = connectTo(address());
  ASSERT_TRUE(page);
  ASSERT_TRUE(
      page->write(upgradeRequest("/obs?host=+127.0.0.1+&port=" + obs.port() + "&path=/x", origin,
                                 "Sec-WebSocket-Protocol: obswebsocket.json\r\n"
                                 "sec-websocket-protocol: obswebsocket.msgpack\r\n"
                                 "Sec-WebSocket-Extensions: permessage-deflate\r\n"
                                 "Cookie: secret\r\n") +
                  "early bytes"));
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-Websocket-Accept: abc\r\n"
      "Sec-Websocket-Protocol: obswebsocket.json\r\nUpgrade: websocket\r\nX-Two: 1\r\n"
      "X-Two: 2\r\n\r\n\x81\x05hello";
  // The echo of the early bytes may arrive in the same read as the answer.
  const std::string expected = answer + "echo:early bytes";
  EXPECT_EQ(readAtLeast(*page, expected.size()), expected);
  ASSERT_TRUE(page->write("ping"));
  EXPECT_EQ(readAtLeast(*page, 9), "echo:ping");

  const std::string address = "127.0.0.1:" + obs.port();
  EXPECT_EQ(obs.handshake(),
            "GET / HTTP/1.1\r\nHost: " + address +
                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                std::string(kKey) +
                "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: obswebsocket.json\r\n"
                "Sec-WebSocket-Protocol: obswebsocket.msgpack\r\n"
                "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n");
  EXPECT_EQ(relay().active(), 1);

  page->close();
  std::unique_lock lock(mu);
  changed.wait_for(lock, testing::scaled(std::chrono::seconds(5)),
                   [&] { return relay().active() == 0; });
  EXPECT_EQ(relay().active(), 0);
  EXPECT_EQ(changes, (std::vector<std::string>{"1 " + address + " " + origin,
                                               "0 " + address + " " + origin}));
}

TEST_F(RelayTest, CountsConcurrentSessionsAndEndsThemFromEitherSide) {
  FakeObs obs("HTTP/1.1 101 Switching Protocols\r\n\r\n");
  std::mutex mu;
  std::condition_variable changed;
  std::vector<int> counts;
  restart({.onChange = [&](const SessionChange& c) {
    std::lock_guard lock(mu);
    counts.push_back(c.active);
    changed.notify_all();
  }});
  auto open = [&] {
    auto page = connectTo(address());
    (void)page->write(upgradeRequest("/obs?host=127.0.0.1&port=" + obs.port(), "http://localhost"));
    readUntil(*page, "\r\n\r\n");
    return page;
  };
  auto first = open();
  auto second = open();
  auto waitFor = [&](int active) {
    std::unique_lock lock(mu);
    changed.wait_for(lock, testing::scaled(std::chrono::seconds(5)),
                     [&] { return relay().active() == active; });
    return relay().active();
  };
  EXPECT_EQ(waitFor(2), 2);
  first->close();
  EXPECT_EQ(waitFor(1), 1);
  second->close();
  EXPECT_EQ(waitFor(0), 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 1, 0}));
}

// An OBS that answers one connection's handshake, with `early` bytes right
// behind the answer, and hands the connection to the test.
class OneObs {
 public:
  OneObs() : listener_(std::move(*net::Listener::listen("127.0.0.1", 0))) {}
  std::string port() const { return std::to_string(listener_->port()); }
  net::ConnPtr accept(std::string_view early) {
    auto conn = listener_->accept(std::chrono::duration_cast<std::chrono::milliseconds>(
        testing::scaled(std::chrono::seconds(10))));
    if (!conn) return nullptr;
    (*conn)->setDeadline(in(std::chrono::seconds(10)));
    readUntil(**conn, "\r\n\r\n");
    (void)(*conn)->write("HTTP/1.1 101 Switching Protocols\r\n\r\n" + std::string(early));
    return *conn;
  }

 private:
  std::unique_ptr<net::Listener> listener_;
};

TEST_F(RelayTest, TheProgramsEndComesBetweenTwoFramesEachWay) {
  // Half a frame each way is under way when the program ends; OBS's half
  // comes right behind its answer.
  const std::string fromObs = std::string("\x82\x7e\x01\x00", 4) + std::string(256, 'o');
  const std::string fromPage =
      std::string("\x82\xfe\x01\x00\x00\x00\x00\x00", 8) + std::string(256, 'p');
  OneObs obs;
  auto page = connectTo(address());
  ASSERT_TRUE(page);
  ASSERT_TRUE(
      page->write(upgradeRequest("/obs?host=127.0.0.1&port=" + obs.port(), "http://localhost")));
  const net::ConnPtr toObs = obs.accept(fromObs.substr(0, 100));
  ASSERT_TRUE(toObs);
  readUntil(*page, "\r\n\r\n");
  EXPECT_EQ(readAtLeast(*page, 100), fromObs.substr(0, 100));
  EXPECT_TRUE(eventually([&] { return relay().active() == 1; }));
  ASSERT_TRUE(page->write(fromPage.substr(0, 100)));
  EXPECT_EQ(readAtLeast(*toObs, 100), fromPage.substr(0, 100));
  relay().goAway();

  // Each frame ends whole, the close follows it, and nothing after.
  ASSERT_TRUE(toObs->write(fromObs.substr(100) + "\x81\x05later"));
  const std::string goodbye("\x88\x0c\x03\xe9going away", 14);
  EXPECT_EQ(readAtLeast(*page, fromObs.size() - 100 + goodbye.size()),
            fromObs.substr(100) + goodbye);
  ASSERT_TRUE(page->write(fromPage.substr(100)));
  const std::string toObsEnd = readAtLeast(*toObs, fromPage.size() - 100 + 8);
  ASSERT_EQ(toObsEnd.size(), fromPage.size() - 100 + 8);
  EXPECT_EQ(toObsEnd.substr(0, fromPage.size() - 100), fromPage.substr(100));
  const std::string close = toObsEnd.substr(fromPage.size() - 100);
  EXPECT_EQ(close.substr(0, 2), "\x88\x82");                  // masked, as from a client
  EXPECT_EQ(static_cast<char>(close[6] ^ close[2]), '\x03');  // 1000
  EXPECT_EQ(static_cast<char>(close[7] ^ close[3]), '\xe8');

  // The page's answer ends the session.
  ASSERT_TRUE(page->write(std::string("\x88\x80\x00\x00\x00\x00", 6)));
  EXPECT_TRUE(relay().waitGone(in(std::chrono::seconds(5))));
  EXPECT_EQ(readAll(*page), "");
}

TEST_F(RelayTest, PassesLargeAnswerHeadsOnAndRefusesOnesOverTheLimit) {
  const std::string big(70'000, 'b');
  FakeObs large("HTTP/1.1 101 Switching Protocols\r\nX-Big: " + big + "\r\n\r\n");
  auto page = connectTo(address());
  ASSERT_TRUE(page);
  ASSERT_TRUE(
      page->write(upgradeRequest("/obs?host=127.0.0.1&port=" + large.port(), "http://localhost")));
  const std::string expected = "HTTP/1.1 101 Switching Protocols\r\nX-Big: " + big + "\r\n\r\n";
  EXPECT_EQ(readAtLeast(*page, expected.size()), expected);

  FakeObs tooLarge("HTTP/1.1 101 Switching Protocols\r\nX-Big: " + std::string(1 << 20, 'b') +
                   "\r\n\r\n");
  EXPECT_EQ(refusal(exchange(
                upgradeRequest("/obs?host=127.0.0.1&port=" + tooLarge.port(), "http://localhost"))),
            std::make_pair(
                4900, "Something answered at 127.0.0.1:" + tooLarge.port() + ", but it isn't OBS"));
}

// A relay that cannot start its second copying thread ends the session
// rather than relaying one way, and serves the next page.
TEST(RelaySessionThreads, EndsASessionThatGetsNoThreadAndServesTheNext) {
  std::atomic<bool> refuse{true};
  std::mutex mu;
  std::condition_variable changed;
  std::vector<int> counts;
  Stack stack({.onChange =
                   [&](const SessionChange& c) {
                     std::lock_guard lock(mu);
                     counts.push_back(c.active);
                     changed.notify_all();
                   },
               .sessionThreads = {.idleKeep = std::chrono::milliseconds(0),
                                  .maxIdle = 0,
                                  .startThread = testing::refusingWhile(refuse)}});
  const ObsRelay& relay = stack.relay;
  LoopbackServer& server = stack.server;
  FakeObs obs("HTTP/1.1 101 Switching Protocols\r\n\r\n");
  const std::string request =
      upgradeRequest("/obs?host=127.0.0.1&port=" + obs.port(), "http://localhost");

  auto first = connectTo(server.address());
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->write(request));
  EXPECT_EQ(readUntil(*first, "\r\n\r\n"), "HTTP/1.1 101 Switching Protocols\r\n\r\n");
  // The second thread is wanted once the page sends.
  ASSERT_TRUE(first->write("ping"));
  EXPECT_EQ(readAll(*first), "");
  auto waitIdle = [&] {
    std::unique_lock lock(mu);
    changed.wait_for(lock, testing::scaled(std::chrono::seconds(5)),
                     [&] { return relay.active() == 0; });
    return relay.active();
  };
  EXPECT_EQ(waitIdle(), 0);

  refuse = false;
  auto second = connectTo(server.address());
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->write(request + "ping"));
  const std::string expected = "HTTP/1.1 101 Switching Protocols\r\n\r\necho:ping";
  EXPECT_EQ(readAtLeast(*second, expected.size()), expected);
  second->close();
  EXPECT_EQ(waitIdle(), 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(counts, (std::vector<int>{1, 0, 1, 0}));
}

// A resolver that never answers until released, the way a dead name
// server looks to the dialer; released, every lookup answers 127.0.0.1.
class StuckResolver {
 public:
  StuckResolver() = default;
  StuckResolver(const StuckResolver&) = delete;
  StuckResolver& operator=(const StuckResolver&) = delete;
  ~StuckResolver() { release(); }  // no lookup thread stays stuck behind a test

  net::BlockingLookup lookup() const {
    return [state = state_](
               const std::string&) -> std::expected<std::vector<net::IpAddr>, std::string> {
      std::unique_lock lock(state->mu);
      ++state->started;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released; });
      return std::vector<net::IpAddr>{*net::IpAddr::parse("127.0.0.1")};
    };
  }
  void release() {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->changed.notify_all();
  }
  // Lookups started so far, once at least `n` have.
  std::size_t started(std::size_t n = 0) const {
    std::unique_lock lock(state_->mu);
    state_->changed.wait_for(lock, testing::scaled(std::chrono::seconds(5)),
                             [&] { return state_->started >= n; });
    return state_->started;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::size_t started = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::string lookupRequest(const std::string& host, const std::string& port) {
  return upgradeRequest("/obs?host=" + host + "&port=" + port, "http://localhost");
}

TEST_F(RelayTest, BoundsNameLookupsAndTakesNewOnesWhenTheyReturn) {
  FakeObs obs("HTTP/1.1 101 Switching Protocols\r\n\r\n");
  StuckResolver resolver;
  restart({.dialTimeout = std::chrono::minutes(1), .lookups = {.lookup = resolver.lookup()}});
  const auto host = [](std::size_t i) { return "obs" + std::to_string(i) + ".studio.lan"; };
  std::vector<net::ConnPtr> pages;
  for (std::size_t i = 0; i < net::kMaxLookups; ++i) {
    pages.push_back(connectTo(address()));
    ASSERT_TRUE(pages.back()->write(lookupRequest(host(i), obs.port())));
  }
  ASSERT_EQ(resolver.started(net::kMaxLookups), net::kMaxLookups);
  EXPECT_EQ(relay().lookupsInFlight(), net::kMaxLookups);

  // One more is refused while the others still hang, and never looked up.
  const std::string beyond = host(net::kMaxLookups);
  EXPECT_EQ(refusal(exchange(lookupRequest(beyond, obs.port()))),
            std::make_pair(4900, "Can't reach OBS at " + beyond + ":" + obs.port()));
  EXPECT_EQ(resolver.started(), net::kMaxLookups);

  resolver.release();
  for (auto& page : pages) {
    EXPECT_EQ(readUntil(*page, "\r\n\r\n"), "HTTP/1.1 101 Switching Protocols\r\n\r\n");
  }
  EXPECT_TRUE(eventually([&] { return relay().lookupsInFlight() == 0; }));
  pages.push_back(connectTo(address()));
  ASSERT_TRUE(pages.back()->write(lookupRequest(beyond, obs.port()) + "ping"));
  const std::string relayed = "HTTP/1.1 101 Switching Protocols\r\n\r\necho:ping";
  EXPECT_EQ(readAtLeast(*pages.back(), relayed.size()), relayed);
  EXPECT_EQ(resolver.started(), net::kMaxLookups + 1);

  for (auto& page : pages) page->close();
  EXPECT_TRUE(eventually([&] { return relay().active() == 0; }));
}

// Tells when each "/obs" session has returned.
class SessionEnds : public front::Endpoint {
 public:
  explicit SessionEnds(ObsRelay& relay) : relay_(relay) {}
  void serve(net::ResponseWriter& w, const net::Request& r, std::string_view key) override {
    relay_.serve(w, r, key);
    std::lock_guard lock(mu_);
    ++ended_;
    changed_.notify_all();
  }
  int ended(int n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, testing::scaled(std::chrono::seconds(5)), [&] { return ended_ >= n; });
    return ended_;
  }

 private:
  ObsRelay& relay_;
  std::mutex mu_;
  std::condition_variable changed_;
  int ended_ = 0;
};

// A page that goes while its name is looked up ends its session at once;
// the lookup finishes alone and counts against the bound until it does.
TEST(RelayLookups, PageLeavingDuringALookupIsReleasedAtOnce) {
  StuckResolver resolver;
  ObsRelay relay({.dialTimeout = std::chrono::minutes(1),
                  .lookups = {.limit = 2, .lookup = resolver.lookup()}});
  SessionEnds sessions(relay);
  front::FrontDoor front(*front::OriginPolicy::built(), {.obs = &sessions});
  LoopbackServer server(
      [&](net::ResponseWriter& w, const net::Request& r) { front.ServeHTTP(w, r); });
  const std::string refused = "Can't reach OBS at obs.studio.lan:4455";

  struct Case {
    std::string name;
    bool halfClose;  // the page still reads what it is sent
  };
  const Case cases[] = {{"page stops sending", true}, {"page closes", false}};
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    auto page = connectTo(server.address());
    ASSERT_TRUE(page->write(lookupRequest("obs.studio.lan", "")));
    ASSERT_EQ(resolver.started(n), static_cast<std::size_t>(n)) << c.name;
    if (c.halfClose) {
      platform::shutdownSend(page->handle());
      // The refusal, then the end of the stream: the relay closed the socket.
      EXPECT_EQ(refusal(readAll(*page)), std::make_pair(4900, refused)) << c.name;
    } else {
      page->close();
    }
    EXPECT_EQ(sessions.ended(n), n) << c.name;
    EXPECT_EQ(relay.lookupsInFlight(), static_cast<std::size_t>(n)) << c.name;
  }

  // The stuck lookups still fill the bound: the next page gets no lookup.
  EXPECT_EQ(refusal(exchangeAt(server.address(), lookupRequest("obs.studio.lan", ""))),
            std::make_pair(4900, refused));
  EXPECT_EQ(resolver.started(), 2u);

  resolver.release();
  EXPECT_TRUE(eventually([&] { return relay.lookupsInFlight() == 0; }));
}

TEST(ObsTarget, TrimsAndFormatsTheAddress) {
  struct Case {
    std::string query;
    std::string address;
  };
  const std::vector<Case> cases = {
      {"host=[fe80::1%2512]", "[fe80::1%12]:4455"},
      {"host=%20192.168.1.20%09", "192.168.1.20:4455"},
      {"host=[[obs]]&port=%2004455%20", "obs:04455"},
      {"host=a&host=b&port=1&port=2", "a:1"},
  };
  for (const auto& c : cases) {
    net::Request r;
    r.query = net::parseQuery(c.query);
    EXPECT_EQ(readTarget(r).address(), c.address) << c.query;
  }
}

// From the page's query to what the relay dials, or refuses with 4901.
TEST(ObsTarget, ReadsAndJudgesThePagesQuery) {
  struct Case {
    std::string query;
    std::string address;  // host and port as dialled and shown in reasons
    bool valid;
  };
  const std::string longest(253, 'h');
  const std::vector<Case> cases = {
      {"host=obs.local", "obs.local:4455", true},
      {"host=%20obs%20&port=%094456%20", "obs:4456", true},
      {"host=obs&port=", "obs:4455", true},
      {"host=obs&port=%20", "obs:4455", true},
      {"host=[::1]", "[::1]:4455", true},
      {"host=fe80::1%25eth0&port=1", "[fe80::1%eth0]:1", true},
      {"host=obs&port=%2B4456", "obs:+4456", true},
      {"host=obs&port=65535", "obs:65535", true},
      {"host=" + longest, longest + ":4455", true},
      {"host=obs_pc-2.lan", "obs_pc-2.lan:4455", true},
      {"", ":4455", false},
      {"host=%5B%5D", ":4455", false},
      {"host=obs&port=0", "obs:0", false},
      {"host=obs&port=-1", "obs:-1", false},
      {"host=obs&port=65536", "obs:65536", false},
      {"host=obs&port=44a", "obs:44a", false},
      {"host=obs%20pc", "obs pc:4455", false},
      {"host=obs/x", "obs/x:4455", false},
      {"host=" + longest + "h", longest + "h:4455", false},
  };
  for (const auto& c : cases) {
    net::Request r;
    r.query = net::parseQuery(c.query);
    const net::HostPort t = readTarget(r);
    EXPECT_EQ(t.address(), c.address) << c.query;
    EXPECT_EQ(targetValid(t), c.valid) << c.query;
  }
}

}  // namespace
}  // namespace kelvane::relay
