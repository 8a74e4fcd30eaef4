#include "share/job_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"

namespace kelvane::share {
namespace {

// Steps: "A1" queues job 1 of panel A ("F" is the folder's own asker), "."
// runs the next job. Whatever is left runs at the end.
struct TurnCase {
  const char* name;
  const char* steps;
  const char* ran;
};

TEST(JobQueue, AskersTakeTurnsAndEachKeepsItsOrder) {
  const TurnCase cases[] = {
      {"one asker keeps its order", "A1 A2 A3", "A1 A2 A3"},
      {"a flood holds another back by one job", "A1 A2 A3 A4 A5 B1", "A1 B1 A2 A3 A4 A5"},
      {"three askers", "A1 A2 A3 B1 B2 C1", "A1 B1 C1 A2 B2 A3"},
      {"the folder is one more asker", "A1 A2 A3 F1 F2 B1", "A1 F1 B1 A2 F2 A3"},
      {"a flood queued while another waits", "B1 A1 A2 A3 A4 B2", "B1 A1 B2 A2 A3 A4"},
      {"an emptied line queues behind the others", "A1 A2 B1 . . B2 A3", "A1 B1 A2 B2 A3"},
      {"a newcomer waits for the running job alone", "A1 A2 A3 . B1", "A1 B1 A2 A3"},
      {"the folder comes while a flood runs", "A1 A2 A3 . F1 . B1", "A1 F1 A2 B1 A3"},
  };
  std::array<int, 3> panels{};
  const auto askerOf = [&](char who) -> Asker {
    return who == 'F' ? nullptr : &panels[static_cast<std::size_t>(who - 'A')];
  };
  for (const auto& c : cases) {
    JobQueue queue(16);
    std::vector<std::string> ran;
    const auto runNext = [&] {
      auto job = queue.pop();
      ASSERT_TRUE(job.has_value());
      (*job)();
    };
    std::istringstream steps(c.steps);
    for (std::string step; steps >> step;) {
      if (step == ".") {
        runNext();
      } else {
        ASSERT_TRUE(queue.push(askerOf(step[0]), [&ran, step] { ran.push_back(step); }));
      }
    }
    while (queue.size() > 0) runNext();
    std::string order;
    for (const auto& step : ran) order += (order.empty() ? "" : " ") + step;
    EXPECT_EQ(order, c.ran) << c.name;
  }
}

TEST(JobQueue, AFullLineBlocksItsOwnSenderAlone) {
  JobQueue queue(2);
  int a = 0, b = 0;
  ASSERT_EQ(queue.push(&a, [] {}), 1u);
  ASSERT_EQ(queue.push(&a, [] {}), 2u);
  testing::BlockingCall call;
  std::atomic<bool> third{false};
  std::jthread sender([&] {
    call.starting();
    (void)queue.push(&a, [] {});
    third = true;
  });
  ASSERT_TRUE(call.waiting());
  EXPECT_FALSE(third.load());
  // The others still find room while a's sender waits.
  EXPECT_EQ(queue.push(&b, [] {}), 3u);
  EXPECT_EQ(queue.push(nullptr, [] {}), 4u);
  EXPECT_EQ(queue.waiting(&a), 2u);
  ASSERT_TRUE(queue.pop());  // a's first
  sender.join();
  EXPECT_TRUE(third.load());
  EXPECT_EQ(queue.waiting(&a), 2u);
  EXPECT_EQ(queue.size(), 4u);
  queue.close();
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_FALSE(queue.pop());
  EXPECT_FALSE(queue.push(&b, [] {}));
}

TEST(JobQueue, CloseWakesABlockedSenderAndDropsWhatWaits) {
  JobQueue queue(1);
  int a = 0;
  std::atomic<int> dropped{0};
  struct Counted {
    std::atomic<int>* count;
    explicit Counted(std::atomic<int>* c) : count(c) {}
    Counted(Counted&& other) noexcept : count(std::exchange(other.count, nullptr)) {}
    ~Counted() {
      if (count != nullptr) ++*count;
    }
  };
  ASSERT_TRUE(queue.push(&a, [held = Counted(&dropped)] {}));
  testing::BlockingCall call;
  std::optional<std::uint64_t> place{7};
  std::jthread sender([&] {
    call.starting();
    place = queue.push(&a, [] {});
  });
  ASSERT_TRUE(call.waiting());
  queue.close();
  sender.join();
  EXPECT_FALSE(place.has_value());
  EXPECT_EQ(dropped.load(), 1) << "the job not taken is let go";
}

}  // namespace
}  // namespace kelvane::share
