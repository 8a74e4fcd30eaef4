#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "net/dial.h"
#include "platform/loopback_listener.h"
#include "relay/policy.h"
#include "test_support.h"

namespace kelvane::net {
namespace {

using testing::in;

// A raw loopback listener, so a test can see whether anything connected,
// and can fill its accept queue so that further connects hang.
class RawListener {
 public:
  explicit RawListener(int backlog) : socket_(testing::loopbackListener(backlog)) {
    EXPECT_NE(socket_, kInvalidSocket);
    port_ = platform::boundPort(socket_);
  }
  ~RawListener() { platform::closeSocket(socket_); }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;
  std::string port() const { return std::to_string(port_); }
  bool connectionPending() const { return platform::pollOnce(socket_, Wait::read, 100).count > 0; }

 private:
  SocketHandle socket_;
  std::uint16_t port_ = 0;
};

// Connects to the listener until its queue is full and the kernel starts
// dropping handshakes: the next connect then hangs.
std::vector<ConnPtr> fillQueue(const RawListener& target) {
  std::vector<ConnPtr> held;
  for (int i = 0; i < 8; ++i) {
    DialOptions options;
    options.deadline = in(std::chrono::milliseconds(200));
    auto c = dial("127.0.0.1:" + target.port(), options);
    if (!c) break;
    held.push_back(*c);
  }
  return held;
}

Resolver fixed(std::vector<std::string> addrs) {
  return [addrs](const std::string&, Deadline, SocketHandle) -> Result<std::vector<IpAddr>> {
    std::vector<IpAddr> out;
    for (const auto& a : addrs) out.push_back(*IpAddr::parse(a));
    return out;
  };
}

TEST(Dial, VetoRunsOnEachAddressBeforeAnyConnectionAttempt) {
  RawListener target(16);
  std::mutex mu;
  std::vector<std::string> tested;
  DialOptions options;
  options.deadline = in(std::chrono::seconds(2));
  options.resolve = fixed({"127.0.0.2", "127.0.0.1"});
  options.allow = [&](const IpAddr& ip) {
    std::lock_guard lock(mu);
    tested.push_back(ip.toString());
    return ip.toString() == "127.0.0.1";
  };
  auto conn = dial("obs.example:" + target.port(), options);
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ(tested, (std::vector<std::string>{"127.0.0.2", "127.0.0.1"}));

  RawListener untouched(16);
  options.allow = [](const IpAddr&) { return false; };
  options.resolve = fixed({"127.0.0.1"});
  auto refused = dial("127.0.0.1:" + untouched.port(), options);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(Error::Kind::notLocal));
  EXPECT_NE(refused.error().message.find("not on the local network"), std::string::npos);
  EXPECT_FALSE(untouched.connectionPending());
}

TEST(Dial, NameResolvingOnlyOutsideIsRefusedByTheLocalTest) {
  ASSERT_FALSE(relay::isLocal(*IpAddr::parse("8.8.8.8")));  // else this test would dial out
  std::atomic<int> vetoed{0};
  DialOptions options;
  options.deadline = in(std::chrono::seconds(2));
  options.resolve = fixed({"8.8.8.8", "::ffff:8.8.4.4"});
  options.allow = [&](const IpAddr& ip) {
    const bool local = relay::isLocal(ip);
    if (!local) ++vetoed;
    return local;
  };
  auto conn = dial("outside.example:4455", options);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().is(Error::Kind::notLocal));
  EXPECT_EQ(vetoed.load(), 2);
}

TEST(Dial, FailuresAreReportedWithTheFirstAttemptsError) {
  DialOptions options;
  options.deadline = in(std::chrono::seconds(2));
  // 127.0.0.3 is refused by the test, then 127.0.0.1 on a port with nobody.
  options.resolve = fixed({"127.0.0.3", "127.0.0.1"});
  options.allow = [](const IpAddr& ip) { return ip.toString() == "127.0.0.1"; };
  auto conn = dial("127.0.0.1:1", options);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().is(Error::Kind::notLocal));

  options.resolve = nullptr;
  options.allow = nullptr;
  auto refused = dial("127.0.0.1:1", options);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(Error::Kind::system)) << refused.error().message;
}

TEST(Dial, DeadlineCoversTheConnectionAttempt) {
  RawListener target(0);
  auto held = fillQueue(target);
  DialOptions options;
  options.deadline = in(std::chrono::milliseconds(300));
  auto conn = dial("127.0.0.1:" + target.port(), options);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().is(Error::Kind::timeout)) << conn.error().message;
}

TEST(Dial, AbandonedWhenTheWatchedConnectionHangsUp) {
  RawListener target(0);
  auto held = fillQueue(target);
  auto pair = connPair();
  ASSERT_TRUE(pair);
  auto [page, pageRemote] = *pair;
  // The page hangs up while the dial waits for the connection.
  testing::BlockingCall connecting;
  std::jthread hangUp([&connecting, remote = pageRemote] {
    EXPECT_TRUE(connecting.waiting());
    remote->close();
  });
  DialOptions options;
  options.deadline = in(std::chrono::seconds(20));
  options.cancelWatch = page->handle();
  const auto started = Clock::now();
  connecting.starting();
  auto conn = dial("127.0.0.1:" + target.port(), options);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().is(Error::Kind::cancelled)) << conn.error().message;
  EXPECT_LT(Clock::now() - started, testing::scaled(std::chrono::seconds(10)));
}

// Names go only through the bounded lookups. A lookup the dial stops
// waiting for keeps its place in the bound until it returns.
TEST(Dial, NamesAreLookedUpWithinTheBound) {
  DialOptions options;
  options.deadline = in(std::chrono::seconds(2));
  auto unresolved = dial("obs.studio.lan:4455", options);
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(unresolved.error().is(Error::Kind::resolve)) << unresolved.error().message;

  struct Gate {
    std::mutex mu;
    std::condition_variable opened;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  const NameLookups lookups(
      {.limit = 1,
       .lookup = [gate](const std::string&) -> std::expected<std::vector<IpAddr>, std::string> {
         std::unique_lock lock(gate->mu);
         gate->opened.wait(lock, [&] { return gate->open; });
         return std::unexpected("no such host");
       }});
  options.lookups = &lookups;
  options.deadline = in(std::chrono::milliseconds(100));
  auto late = dial("obs.studio.lan:4455", options);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(Error::Kind::timeout)) << late.error().message;
  EXPECT_EQ(lookups.inFlight(), 1u);

  options.deadline = in(std::chrono::seconds(2));
  auto busy = dial("obs2.studio.lan:4455", options);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(Error::Kind::tooBig)) << busy.error().message;

  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->opened.notify_all();
  EXPECT_TRUE(testing::eventually([&] { return lookups.inFlight() == 0; }));
  auto answered = dial("obs2.studio.lan:4455", options);
  ASSERT_FALSE(answered);
  EXPECT_TRUE(answered.error().is(Error::Kind::resolve)) << answered.error().message;
  EXPECT_EQ(answered.error().message,
            "dial tcp obs2.studio.lan:4455: lookup obs2.studio.lan: no such host");
}

TEST(Dial, MalformedAddressesFailWithoutResolving) {
  bool resolved = false;
  DialOptions options;
  options.resolve = [&](const std::string&, Deadline, SocketHandle) -> Result<std::vector<IpAddr>> {
    resolved = true;
    return fail(Error::Kind::resolve, "unused");
  };
  for (const char* address : {"no-port", "::1:80", "host:99999", "host:x"}) {
    EXPECT_FALSE(dial(address, options)) << address;
  }
  EXPECT_FALSE(resolved);
}

TEST(IpAddr, ParsesFormatsAndUnmaps) {
  struct Case {
    const char* text;
    bool ok;
    const char* formatted;
  };
  const Case cases[] = {
      {"192.168.1.20", true, "192.168.1.20"},
      {"fe80::1%12", true, "fe80::1%12"},
      {"::ffff:10.0.0.1", true, "::ffff:10.0.0.1"},
      {"fe80::1%", false, ""},
      {"1.2.3", false, ""},
      {"localhost", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    const auto ip = IpAddr::parse(c.text);
    EXPECT_EQ(ip.has_value(), c.ok) << c.text;
    if (ip) {
      EXPECT_EQ(ip->toString(), c.formatted);
    }
  }
  EXPECT_EQ(IpAddr::parse("::ffff:10.0.0.1")->unmapped().toString(), "10.0.0.1");
}

TEST(HostPort, ParsesOnceAndShowsThePortAsWritten) {
  struct Case {
    const char* address;
    const char* host;  // nullptr: refused
    std::uint16_t port;
  };
  const Case cases[] = {
      {"[fe80::1%12]:04455", "fe80::1%12", 4455},
      {"127.0.0.1:+80", "127.0.0.1", 80},
      {"obs.lan:0", "obs.lan", 0},
      {"no-port", nullptr, 0},
      {"::1:80", nullptr, 0},
      {"[::1:80", nullptr, 0},
      {"host:99999", nullptr, 0},
      {"host:x", nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto target = HostPort::parse(c.address);
    ASSERT_EQ(target.has_value(), c.host != nullptr) << c.address;
    if (!target) continue;
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->address(), c.address);
  }
  EXPECT_EQ(HostPort::of("obs", "44a").port, 0);
  EXPECT_EQ(HostPort::of("obs", "44a").address(), "obs:44a");
}

}  // namespace
}  // namespace kelvane::net
