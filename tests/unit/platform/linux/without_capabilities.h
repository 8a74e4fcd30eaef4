// Runs test work on a thread of its own without any capability, so that
// permission bits refuse it even when the tests run as root (capabilities
// belong to a thread, not to the process).
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace kelvane::testing {

template <typename F>
void withoutCapabilities(F work) {
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    ASSERT_EQ(::syscall(SYS_capset, &header, none), 0) << std::strerror(errno);
    work();
  }).join();
}

}  // namespace kelvane::testing
