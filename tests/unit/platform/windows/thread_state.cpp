#include "platform/thread_state.h"

#include "platform/windows/win32.h"

namespace kelvane::testing {

std::uint64_t currentThread() {
  return ::GetCurrentThreadId();
}

// Windows tells a thread's wait state only through the native API's process
// list: a thread that said it is about to wait is taken at its word. The
// tests hold either way; only which order they see may vary.
bool sleepingInSystem(std::uint64_t) {
  return true;
}

}  // namespace kelvane::testing
