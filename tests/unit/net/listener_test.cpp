#include "net/listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <vector>

#include "test_support.h"

namespace kelvane::net {
namespace {

using testing::connectTo;

// Threads waiting at once share the connections, none is lost or given
// twice, and a close ends the waits that are left.
TEST(Listener, WaitingThreadsShareConnectionsAndCloseEndsTheRest) {
  auto listener = std::move(*Listener::listen("127.0.0.1", 0));
  const std::string address = "127.0.0.1:" + std::to_string(listener->port());
  constexpr int kWaiting = 4;
  constexpr int kClients = 3;
  std::vector<std::future<Result<ConnPtr>>> waits;
  for (int i = 0; i < kWaiting; ++i)
    waits.push_back(std::async(std::launch::async, [&] { return listener->accept(); }));

  std::vector<ConnPtr> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(connectTo(address));
    ASSERT_TRUE(clients.back());
    ASSERT_TRUE(clients.back()->write(std::string(1, static_cast<char>('a' + i))));
  }
  std::string seen;
  const auto giveUp = testing::in(std::chrono::seconds(10));
  while (seen.size() < kClients && Clock::now() < giveUp) {
    for (auto& w : waits) {
      if (!w.valid() || w.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        continue;
      auto conn = w.get();
      ASSERT_TRUE(conn) << conn.error().message;
      char c = 0;
      ASSERT_TRUE((*conn)->read({&c, 1}));
      seen += c;
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, "abc");

  listener->close();
  int closed = 0;
  for (auto& w : waits) {
    if (!w.valid()) continue;
    auto conn = w.get();
    ASSERT_FALSE(conn);
    closed += conn.error().is(Error::Kind::closed) ? 1 : 0;
  }
  EXPECT_EQ(closed, kWaiting - kClients);
  EXPECT_TRUE(listener->accept().error().is(Error::Kind::closed));
}

TEST(Listener, AWaitWithALimitEndsInATimeoutAndTakesWhatIsQueued) {
  auto listener = std::move(*Listener::listen("127.0.0.1", 0));
  auto none = listener->accept(std::chrono::milliseconds(50));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(Error::Kind::timeout)) << none.error().message;

  auto client = connectTo("127.0.0.1:" + std::to_string(listener->port()));
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->write("x"));
  EXPECT_TRUE(listener->accept(std::chrono::milliseconds(5000)));
}

}  // namespace
}  // namespace kelvane::net
