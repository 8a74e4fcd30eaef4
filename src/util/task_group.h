// Threads for one-off work, owned and joined by the group. A thread whose
// work is done waits a while for the next piece before it ends: starting a
// thread costs tens of microseconds, a large share of serving a short
// connection, and connections come in bursts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace kelvane::util {

// Starts a thread running `body`; throws std::system_error when the system
// refuses (a process or memory limit). Tests put a refusing one in its place.
using ThreadStarter = std::function<std::thread(std::move_only_function<void()> body)>;

struct TaskGroupOptions {
  std::chrono::milliseconds idleKeep{5000};  // how long a thread waits for more work
  std::size_t maxIdle = 16;                  // threads beyond this end at once when idle
  ThreadStarter startThread;                 // unset: std::thread
};

class TaskGroup {
 public:
  explicit TaskGroup(TaskGroupOptions options = {}) : options_(std::move(options)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { joinAll(); }

  // Runs `work` on a waiting thread of the group, or on a new one. False when
  // no thread could be started: `work` is then dropped without running.
  [[nodiscard]] bool spawn(std::move_only_function<void()> work);
  // Returns once all work has finished and every thread has ended; waiting
  // threads end at once. The group can be used again afterwards.
  void joinAll();

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;
  };
  using WorkerList = std::list<Worker>;

  void run(WorkerList::iterator self, std::move_only_function<void()> work);
  void reapEnded();

  const TaskGroupOptions options_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;  // never longer than waiting_
  std::condition_variable started_;                    // a thread's start finished
  std::size_t waiting_ = 0;
  int starting_ = 0;  // spawn calls starting a thread outside the lock
  int joining_ = 0;   // joinAll calls in progress: waiting threads end
  WorkerList workers_;
};

}  // namespace kelvane::util
