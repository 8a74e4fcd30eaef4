// Whether another thread of the tests is blocked in the system, for tests
// that must act while a call waits (a close that wakes a reader). One
// implementation per OS.
#pragma once

#include <cstdint>

namespace kelvane::testing {

// The calling thread, as the OS names it.
std::uint64_t currentThread();

// True when `thread` sleeps in the system (a wait, a poll); where the OS does
// not tell, true.
bool sleepingInSystem(std::uint64_t thread);

}  // namespace kelvane::testing
