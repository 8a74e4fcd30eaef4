#include "platform/linux/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kelvane::platform::linux_desktop {

namespace {

// waitid's selector for a pidfd (Linux 5.4); glibc 2.36 does not name it.
constexpr auto kWaitPidfd = static_cast<idtype_t>(3);

struct SpawnAttributes {
  posix_spawnattr_t attr{};
  SpawnAttributes() { ::posix_spawnattr_init(&attr); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

struct SpawnFileActions {
  posix_spawn_file_actions_t actions{};
  SpawnFileActions() { ::posix_spawn_file_actions_init(&actions); }
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
};

void wake(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

Launcher::~Launcher() {
  int wakeFd = -1;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wakeFd = wake_;
  }
  if (wakeFd >= 0) wake(wakeFd);
  if (thread_.joinable()) thread_.join();
  for (const int fd : pidfds_) ::close(fd);
  if (wake_ >= 0) ::close(wake_);
}

bool Launcher::launch(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // The child must not share this process's terminal session, blocked or
  // ignored signals (a shell script misbehaves with SIGPIPE ignored), or
  // descriptors: a browser holding the listening socket would keep the
  // port taken after this program ends.
  SpawnAttributes attributes;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attributes.attr, &none);
  ::posix_spawnattr_setsigdefault(&attributes.attr, &all);
  ::posix_spawnattr_setflags(&attributes.attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  SpawnFileActions files;
  ::posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&files.actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&files.actions, 1, 2);
  ::posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);

  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &files.actions, &attributes.attr, args.data(), environ) != 0) {
    return false;
  }
  // Nothing in this process waits for arbitrary children, so the pid stays
  // this child's until it is reaped. Without a pidfd (no descriptors left)
  // the child cannot be watched and stays a zombie until this process ends.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) track(pidfd);
  return true;
}

void Launcher::track(int pidfd) {
  {
    std::lock_guard lock(mu_);
    pidfds_.push_back(pidfd);
    if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without an eventfd or a thread the children wait, as zombies, for a
    // later launch that gets them.
    if (wake_ < 0) return;
    if (reaping_) {
      wake(wake_);
      return;
    }
    reaping_ = true;
  }
  // Started outside the lock, which the thread itself takes.
  std::thread reaper;
  try {
    reaper = std::thread([this] { reap(); });
  } catch (const std::system_error&) {
  }
  std::lock_guard lock(mu_);
  reaping_ = reaper.joinable();
  thread_ = std::move(reaper);
}

void Launcher::reap() {
  // wake_ was set before this thread began and changes only after it ends.
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign(1, pollfd{wake_, POLLIN, 0});
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      for (const int fd : pidfds_) fds.push_back(pollfd{fd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // The child has ended; collecting its status removes it. Should it
      // have been collected elsewhere, waitid fails and the pidfd goes all
      // the same.
      siginfo_t info{};
      while (::waitid(kWaitPidfd, static_cast<id_t>(fds[i].fd), &info, WEXITED) != 0 &&
             errno == EINTR) {
      }
      std::lock_guard lock(mu_);
      std::erase(pidfds_, fds[i].fd);
      ::close(fds[i].fd);
    }
  }
}

}  // namespace kelvane::platform::linux_desktop
