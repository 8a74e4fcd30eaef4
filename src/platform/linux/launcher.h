// Starts programs that the caller never waits for (the desktop's opener,
// which may stay until the browser it started is closed) and reaps them
// when they end, so none is left behind as a zombie.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvane::platform::linux_desktop {

// One thread waits on the pidfds of the started children and on a wake-up
// eventfd, and reaps each child as it ends. It is started with the first
// child and joined by the destructor, which only wakes it: children still
// running are not waited for (a browser may run for hours) and, should
// they end before this process does, stay zombies until it exits. One
// waiting thread instead of a detached one per child keeps every thread
// owned and joined, and waiting on pidfds instead of waitpid(-1) leaves
// the children of other code (GLib's) to their owners.
class Launcher {
 public:
  Launcher() = default;
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Starts argv[0], found on PATH when it has no slash, with `argv`,
  // without a shell and without waiting: in a session of its own, with the
  // default signal mask and handlers, the standard streams on /dev/null and
  // no other descriptor of this process. Any thread. Returns false when it
  // could not be started.
  bool launch(const std::vector<std::string>& argv);

 private:
  void track(int pidfd);
  void reap();

  std::mutex mu_;
  std::vector<int> pidfds_;  // children not yet reaped
  int wake_ = -1;            // eventfd, written to wake the thread
  bool stopping_ = false;
  bool reaping_ = false;  // the thread runs, or is being started
  std::thread thread_;
};

}  // namespace kelvane::platform::linux_desktop
