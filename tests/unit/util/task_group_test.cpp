#include "util/task_group.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <thread>

namespace kelvane::util {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, ReusesAWaitingThreadAndLetsGoOfFinishedWork) {
  TaskGroup group({.idleKeep = 1h, .maxIdle = 4, .startThread = {}});
  std::promise<std::thread::id> first;
  std::weak_ptr<int> watch;
  {
    auto held = std::make_shared<int>(0);
    watch = held;
    EXPECT_TRUE(group.spawn([&first, held] { first.set_value(std::this_thread::get_id()); }));
  }
  const std::thread::id firstId = first.get_future().get();
  // What the work held is let go once it has run, while its thread waits on.
  // Nothing signals the release, so it is polled for, within a bound.
  EXPECT_TRUE(testing::eventually([&] { return watch.expired(); }));

  // The first thread waits for more; the next piece of work runs on it.
  std::thread::id secondId;
  for (int attempt = 0; attempt < 100 && secondId != firstId; ++attempt) {
    std::promise<std::thread::id> second;
    EXPECT_TRUE(group.spawn([&second] { second.set_value(std::this_thread::get_id()); }));
    secondId = second.get_future().get();
  }
  EXPECT_EQ(secondId, firstId);
  // joinAll ends waiting threads at once instead of after the hour.
  group.joinAll();
}

TEST(TaskGroup, RunsWorkSideBySideAndJoinsItAll) {
  struct Case {
    const char* name;
    TaskGroupOptions options;
  };
  const Case cases[] = {
      {"threads kept", {.idleKeep = 1h, .maxIdle = 16, .startThread = {}}},
      {"none kept", {.idleKeep = 1h, .maxIdle = 0, .startThread = {}}},
      {"kept briefly", {.idleKeep = 1ms, .maxIdle = 16, .startThread = {}}},
  };
  for (const auto& c : cases) {
    std::atomic<int> finished{0};
    {
      TaskGroup group(c.options);
      for (int round = 0; round < 3; ++round) {
        // Each piece waits until all have started: the group must give
        // every one a thread of its own, reused or new.
        constexpr int kWide = 24;
        std::latch started(kWide);
        for (int i = 0; i < kWide; ++i) {
          EXPECT_TRUE(group.spawn([&] {
            started.arrive_and_wait();
            ++finished;
          }));
        }
        group.joinAll();
        EXPECT_EQ(finished.load(), (round + 1) * kWide) << c.name;
      }
      EXPECT_TRUE(group.spawn([&] {
        std::this_thread::sleep_for(20ms);
        ++finished;
      }));
    }  // destroying the group waits for the last piece
    EXPECT_EQ(finished.load(), 3 * 24 + 1) << c.name;
  }
}

TEST(TaskGroup, ReportsAThreadTheSystemRefusesAndStaysUsable) {
  std::atomic<bool> refuse{true};
  TaskGroup group({.idleKeep = 1h, .maxIdle = 4, .startThread = testing::refusingWhile(refuse)});
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  EXPECT_FALSE(group.spawn([&ran, h = std::move(held)] { ++ran; }));
  EXPECT_TRUE(watch.expired()) << "refused work is let go at once";

  refuse = false;
  std::promise<void> done;
  EXPECT_TRUE(group.spawn([&] {
    ++ran;
    done.set_value();
  }));
  done.get_future().get();
  group.joinAll();
  EXPECT_EQ(ran.load(), 1);
}

TEST(TaskGroup, ServesOtherCallersWhileAThreadStarts) {
  // Starting a thread can take long on a loaded system; meanwhile another
  // caller's work is started, and no lock of the group is held.
  std::atomic<int> starts{0};
  std::future<bool> other;
  bool servedMeanwhile = false;
  TaskGroup* self = nullptr;
  TaskGroup group(
      {.idleKeep = 1h, .maxIdle = 4, .startThread = [&](std::move_only_function<void()> body) {
         if (starts++ == 0) {
           auto ran = std::make_shared<std::promise<void>>();
           auto otherRan = ran->get_future();
           other = std::async(std::launch::async,
                              [self, ran] { return self->spawn([ran] { ran->set_value(); }); });
           servedMeanwhile = otherRan.wait_for(testing::scaled(5s)) == std::future_status::ready;
         }
         return std::thread(std::move(body));
       }});
  self = &group;
  EXPECT_TRUE(group.spawn([] {}));
  EXPECT_TRUE(servedMeanwhile) << "the other caller waited for the first thread to start";
  EXPECT_TRUE(other.get());
  group.joinAll();
  EXPECT_EQ(starts.load(), 2);
}

}  // namespace
}  // namespace kelvane::util
