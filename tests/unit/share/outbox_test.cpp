#include "share/outbox.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kelvane::share {
namespace {

using Queued = Outbox::Queued;

TEST(Outbox, WriterGetsEveryMessageInOrder) {
  Outbox box(1 << 20);
  std::vector<std::string> got;
  std::jthread writer([&] {
    while (const Message m = box.pop()) {
      if (*m == "end") return;
      got.push_back(*m);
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
      {"anything behind what passed the bound",
       {100, 4 << 20, 1, 1},
       {Queued::yes, Queued::yes, Queued::full, Queued::closed}},
      {"a large message behind a quarter of the bound",
       {kBound / 4 - cost, 4 << 20},
       {Queued::yes, Queued::full}},
      {"exactly at the bound", {kBound - 2 * cost, 0}, {Queued::yes, Queued::yes}},
      {"one byte past the bound", {kBound - 2 * cost + 1, 0}, {Queued::yes, Queued::full}},
      {"tiny messages count their bookkeeping",
       std::vector<std::size_t>(kBound / (cost + 1) + 1, 1),
       [&] {
         std::vector<Queued> r(kBound / (cost + 1), Queued::yes);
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

// A message being written still costs the panel its bytes: a panel that
// stops reading in the middle of a large message is given up at the next
// one, instead of pinning the large one while newer ones pile up behind it.
TEST(Outbox, TheMessageBeingWrittenCountsUntilTheWriterComesBack) {
  constexpr std::size_t kBound = 1000;
  Outbox box(kBound);
  ASSERT_EQ(box.push(message(std::string(4 << 20, 's'))), Queued::yes);
  const Message writing = box.pop();
  ASSERT_NE(writing, nullptr);
  EXPECT_EQ(box.push(message("notice")), Queued::full);

  // Once written, the writer's next pop lets it go.
  Outbox box2(kBound);
  ASSERT_EQ(box2.push(message(std::string(600, 'a'))), Queued::yes);
  ASSERT_EQ(box2.push(message(std::string(100, 'b'))), Queued::yes);
  ASSERT_EQ(box2.pop()->size(), 600u);  // being written: 728 + 228 held
  ASSERT_EQ(box2.pop()->size(), 100u);  // the 600 are written: 228 held
  EXPECT_EQ(box2.push(message(std::string(600, 'c'))), Queued::yes);
}

TEST(Outbox, CloseWakesAWaitingWriterAndDropsWhatWaits) {
  Outbox idle(1 << 20);
  std::jthread writer([&] { EXPECT_EQ(idle.pop(), nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // most likely waiting by now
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
