#include "platform/sockets.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "test_support.h"

namespace kelvane::platform {
namespace {

constexpr int kPatienceMs = 5000;

// A connected pair, both ends closed on scope exit.
class Pair {
 public:
  Pair() : ok_(socketPair(ends_)) {}
  ~Pair() {
    if (ok_) {
      closeSocket(ends_[0]);
      closeSocket(ends_[1]);
    }
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  bool ok() const { return ok_; }
  SocketHandle operator[](int i) const { return ends_[i]; }
  // Closes one end early; the destructor leaves it alone.
  void close(int i) {
    closeSocket(ends_[i]);
    ends_[i] = kInvalidSocket;
  }

 private:
  SocketHandle ends_[2] = {kInvalidSocket, kInvalidSocket};
  bool ok_;
};

// Reads until `size` bytes came or the stream ended or failed.
std::string readUpTo(SocketHandle s, std::size_t size) {
  std::string out;
  char buf[4096];
  while (out.size() < size) {
    const std::ptrdiff_t n = receive(s, std::span(buf, std::min(sizeof buf, size - out.size())));
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && wouldBlock(lastError())) {
      if (!pollOnce(s, Wait::read, kPatienceMs).ready) break;
    } else {
      break;
    }
  }
  return out;
}

TEST(SocketPair, CarriesBytesBothWaysThenEndOfStream) {
  Pair p;
  ASSERT_TRUE(p.ok()) << errorMessage(lastError());
  ASSERT_TRUE(setNonBlocking(p[0]) && setNonBlocking(p[1]));
  char buf[8];
  EXPECT_EQ(receive(p[1], buf), -1);
  EXPECT_TRUE(wouldBlock(lastError()));

  const std::string_view parts[] = {"gath", "ered"};
  EXPECT_EQ(sendGathered(p[0], parts), 8);
  EXPECT_EQ(readUpTo(p[1], 8), "gathered");
  // Past a 64 KiB socket buffer: a gathered write may take only part.
  const std::string big(std::size_t{1} << 20, 'x');
  std::jthread writer([&] {
    std::string_view rest = big;
    while (!rest.empty()) {
      const std::string_view one[] = {rest};
      const std::ptrdiff_t n = sendGathered(p[1], one);
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
      } else if (!wouldBlock(lastError()) || !pollOnce(p[1], Wait::write, kPatienceMs).ready) {
        return;
      }
    }
  });
  EXPECT_EQ(readUpTo(p[0], big.size()), big);
  writer.join();

  shutdownSend(p[0]);
  ASSERT_TRUE(pollOnce(p[1], Wait::read, kPatienceMs).ready);
  EXPECT_EQ(receive(p[1], buf), 0);
}

// The second socket of a poll is watched for its peer going away; data the
// peer sends is no hang-up. (Wine sees a hang-up only once the data before
// it has been read, so the data is read first here.)
TEST(PollOnce, WatchedSocketEndsTheWaitOnHangUpNotOnData) {
  struct Case {
    const char* name;
    void (*leave)(Pair& watched);
  };
  const Case cases[] = {
      {"peer shuts its sending down", [](Pair& w) { shutdownSend(w[1]); }},
      {"peer shuts both down", [](Pair& w) { shutdownBoth(w[1]); }},
      {"peer closes", [](Pair& w) { w.close(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair idle;
    Pair watched;
    ASSERT_TRUE(idle.ok() && watched.ok());
    const std::string_view hello[] = {"hello"};
    ASSERT_EQ(sendGathered(watched[1], hello), 5);

    auto polled = pollOnce(idle[0], Wait::read, 200, watched[0], Watch::hangUp);
    EXPECT_EQ(polled.count, 0);
    EXPECT_FALSE(polled.watched);
    polled = pollOnce(idle[0], Wait::read, kPatienceMs, watched[0], Watch::readable);
    EXPECT_TRUE(polled.watched);
    EXPECT_FALSE(polled.ready);
    EXPECT_EQ(readUpTo(watched[0], 5), "hello");

    // The peer leaves while the poll waits.
    testing::BlockingCall poll;
    std::jthread leaver([&] {
      EXPECT_TRUE(poll.waiting());
      c.leave(watched);
    });
    poll.starting();
    polled = pollOnce(idle[0], Wait::read, kPatienceMs, watched[0], Watch::hangUp);
    EXPECT_TRUE(polled.watched);
    EXPECT_FALSE(polled.ready);
  }
}

// Closing a connection from another thread relies on this: a thread waiting
// on the socket, or starting to wait just after, comes back.
TEST(ShutdownBoth, WakesWaitsOnTheSocket) {
  for (const Wait what : {Wait::read, Wait::write}) {
    Pair p;
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(setNonBlocking(p[0]));
    if (what == Wait::write) {
      const std::string block(64 * 1024, 'x');
      const std::string_view one[] = {block};
      while (sendGathered(p[0], one) > 0) {
      }
    }
    PollResult seen;
    testing::BlockingCall poll;
    std::jthread waiter([&] {
      poll.starting();
      seen = pollOnce(p[0], what, kPatienceMs);
    });
    EXPECT_TRUE(poll.waiting());
    shutdownBoth(p[0]);
    waiter.join();
    EXPECT_TRUE(seen.ready);
    EXPECT_TRUE(pollOnce(p[0], what, kPatienceMs).ready);
  }
}

TEST(WakeHandle, SignalWakesAWaitOnItAndStaysReadable) {
  auto wake = WakeHandle::create();
  ASSERT_TRUE(wake) << errorMessage(wake.error());
  Pair idle;
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(pollOnce(wake->waitable(), Wait::read, 0).count, 0);

  PollResult seen;
  testing::BlockingCall poll;
  std::jthread waiter([&] {
    poll.starting();
    seen = pollOnce(idle[0], Wait::read, kPatienceMs, wake->waitable(), Watch::readable);
  });
  EXPECT_TRUE(poll.waiting());
  wake->signal();
  waiter.join();
  EXPECT_TRUE(seen.watched);
  EXPECT_FALSE(seen.ready);
  // A second signal is harmless, and the handle moves with its state.
  wake->signal();
  WakeHandle moved(std::move(*wake));
  EXPECT_TRUE(pollOnce(moved.waitable(), Wait::read, 0).ready);
}

}  // namespace
}  // namespace kelvane::platform
