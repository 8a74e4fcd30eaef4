#include "share/outbox.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "test_support.h"

namespace kelvane::share {
namespace {

using Queued = Outbox::Queued;

TEST(Outbox, WriterGetsEveryMessageInOrder) {
  Outbox box(1 << 20);
  std::vector<std::string> got;
  std::jthread writer([&] {
    while (const Message m = box.pop()) {
      if (*m == "end") return;
      got.push_back(m->str());
    }
  });
  std::vector<std::string> sent;
  for (int i = 0; i < 5000; ++i) {
    sent.push_back(std::to_string(i));
    ASSERT_EQ(box.push(message(sent.back())), Queued::yes);
  }
  ASSERT_EQ(box.push(message("end")), Queued::yes);
  writer.join();
  EXPECT_EQ(got, sent);
}

TEST(Outbox, TakesMessagesUntilTheBoundIsReachedThenCloses) {
  constexpr std::size_t kBound = 1000;
  const std::size_t cost = Outbox::kPerMessage;
  struct Case {
    std::string name;
    std::vector<std::size_t> sizes;  // pushed in turn, nothing taken meanwhile
    std::vector<Queued> results;
  };
  const std::vector<Case> cases = {
      {"one message larger than the bound", {4 << 20}, {Queued::yes}},
      {"a snapshot behind a small message", {100, 4 << 20}, {Queued::yes, Queued::yes}},
      {"small messages behind the large one",
       {100, 4 << 20, 1, 1},
       {Queued::yes, Queued::yes, Queued::yes, Queued::yes}},
      {"a second message past the bound",
       {100, 4 << 20, 4 << 20, 1},
       {Queued::yes, Queued::yes, Queued::full, Queued::closed}},
      {"exactly at the bound", {kBound - 2 * cost, 0}, {Queued::yes, Queued::yes}},
      {"one byte past the bound, twice",
       {kBound - 2 * cost + 1, 0, 0},
       {Queued::yes, Queued::yes, Queued::full}},
      {"tiny messages count their bookkeeping",
       std::vector<std::size_t>(kBound / (cost + 1) + 2, 1),
       [&] {
         std::vector<Queued> r(kBound / (cost + 1) + 1, Queued::yes);
         r.push_back(Queued::full);
         return r;
       }()},
  };
  for (const auto& c : cases) {
    Outbox box(kBound);
    std::vector<Queued> results;
    for (const std::size_t size : c.sizes)
      results.push_back(box.push(message(std::string(size, 'x'))));
    EXPECT_EQ(results, c.results) << c.name;
    if (c.results.back() != Queued::yes) {
      EXPECT_EQ(box.pop(), nullptr) << c.name << ": what waited is dropped";
    }
  }
}

// The one message over the bound stays the one while it is being written:
// a panel that stops reading in the middle of a snapshot is given up at the
// next message that does not fit, instead of pinning ever more behind it.
TEST(Outbox, TheLargeMessageCountsUntilTheWriterComesBack) {
  constexpr std::size_t kBound = 1000;
  Outbox stalled(kBound);
  const Message snapshot = message(std::string(4 << 20, 's'));
  ASSERT_EQ(stalled.push(snapshot), Queued::yes);
  EXPECT_TRUE(stalled.holds(snapshot.get()));
  ASSERT_EQ(stalled.pop(), snapshot);  // being written
  EXPECT_TRUE(stalled.holds(snapshot.get()));
  EXPECT_EQ(stalled.push(message(std::string(600, 'n'))), Queued::yes);
  EXPECT_EQ(stalled.push(message(std::string(600, 'n'))), Queued::full);
  EXPECT_FALSE(stalled.holds(snapshot.get()));

  // Once written, the writer's next pop lets it go: another may come.
  Outbox reading(kBound);
  ASSERT_EQ(reading.push(snapshot), Queued::yes);
  ASSERT_EQ(reading.push(message(std::string(600, 'n'))), Queued::yes);
  ASSERT_EQ(reading.pop(), snapshot);
  ASSERT_EQ(reading.pop()->size(), 600u);
  EXPECT_FALSE(reading.holds(snapshot.get()));
  EXPECT_EQ(reading.push(message(std::string(4 << 20, 't'))), Queued::yes);
}

TEST(Outbox, CloseWakesAWaitingWriterAndDropsWhatWaits) {
  Outbox idle(1 << 20);
  testing::BlockingCall pop;
  std::jthread writer([&] {
    pop.starting();
    EXPECT_EQ(idle.pop(), nullptr);
  });
  EXPECT_TRUE(pop.waiting());
  idle.close();
  writer.join();
  EXPECT_EQ(idle.push(message("late")), Queued::closed);

  Outbox pending(1 << 20);
  ASSERT_EQ(pending.push(message("never sent")), Queued::yes);
  pending.close();
  EXPECT_EQ(pending.pop(), nullptr);
}

}  // namespace
}  // namespace kelvane::share
