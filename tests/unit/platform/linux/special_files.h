// Files in the shared folder that are not regular files (named pipes,
// sockets, links to devices), and a deadline for code that might block on
// them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <vector>

namespace kelvane::testing {

inline void makeFifo(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
}

// A Unix socket's file, left behind by a socket that is closed again.
inline void makeSocketFile(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(p.native().size(), sizeof addr.sun_path) << p;
  std::memcpy(addr.sun_path, p.c_str(), p.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  ASSERT_EQ(bound, 0) << p;
}

// Runs `work` on a thread of its own and returns its result. When it is not
// done within `limit`, the test fails, and each of `fifos` is opened for
// writing and closed again until `work` ends: a reader blocked on one of
// them then sees the end of the pipe, so the test ends instead of hanging.
template <class Work>
auto finishesWithin(std::chrono::milliseconds limit,
                    const std::vector<std::filesystem::path>& fifos, Work work) {
  auto done = std::async(std::launch::async, std::move(work));
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "still blocked after " << limit.count() << " ms";
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      for (const auto& fifo : fifos) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  return done.get();
}

}  // namespace kelvane::testing
