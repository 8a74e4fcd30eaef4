// Threads started for one-off work, each joined by the group: finished ones
// when the next is started, the rest when the group is destroyed.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace kelvane::util {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { joinAll(); }

  void spawn(std::function<void()> work) {
    reapFinished();
    std::lock_guard lock(mu_);
    auto task = tasks_.emplace(tasks_.end());
    task->thread = std::thread([this, task, work = std::move(work)] {
      work();
      std::lock_guard done(mu_);
      task->done = true;
    });
  }

  void joinAll() {
    for (;;) {
      std::list<Task> all;
      {
        std::lock_guard lock(mu_);
        if (tasks_.empty()) return;
        all.splice(all.end(), tasks_);
      }
      for (auto& t : all) t.thread.join();
    }
  }

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };

  void reapFinished() {
    std::list<Task> finished;
    {
      std::lock_guard lock(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        const auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), tasks_, it);
        it = next;
      }
    }
    for (auto& t : finished) t.thread.join();
  }

  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace kelvane::util
