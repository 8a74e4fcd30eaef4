#include "platform/after_read.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

namespace kelvane::testing {

namespace {

// inotify queues the close of a read file as it happens, so the watcher
// thread runs a moment after the read, while the reader goes on.
class InotifyAfterRead final : public AfterRead {
 public:
  InotifyAfterRead(int watch, int stop, std::string name, std::function<void()> then)
      : watch_(watch), stop_(stop), name_(std::move(name)), then_(std::move(then)) {
    thread_ = std::thread([this] { run(); });
  }
  ~InotifyAfterRead() override {
    const std::uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(watch_);
    ::close(stop_);
  }

 private:
  // Handles what is queued; true once `then` has run.
  bool drain() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(watch_, buf, sizeof buf);
      if (n <= 0) return false;
      for (const char* p = buf; p < buf + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if (event->len > 0 && name_ == event->name) {
          then_();
          return true;
        }
        p += sizeof(inotify_event) + event->len;
      }
    }
  }

  void run() {
    pollfd fds[2] = {{watch_, POLLIN, 0}, {stop_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;
      // The read may have happened right before the stop: its event counts.
      if (drain() || (fds[1].revents & POLLIN) != 0) return;
    }
  }

  int watch_;
  int stop_;
  std::string name_;
  std::function<void()> then_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<AfterRead> AfterRead::start(const std::filesystem::path& dir,
                                            const std::string& name, std::function<void()> then) {
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0) return nullptr;
  if (::inotify_add_watch(watch, dir.c_str(), IN_CLOSE_NOWRITE) < 0) {
    ::close(watch);
    return nullptr;
  }
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    ::close(watch);
    return nullptr;
  }
  return std::make_unique<InotifyAfterRead>(watch, stop, name, std::move(then));
}

}  // namespace kelvane::testing
