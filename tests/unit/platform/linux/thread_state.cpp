#include "platform/thread_state.h"

#include <unistd.h>

#include <fstream>
#include <string>

namespace kelvane::testing {

std::uint64_t currentThread() {
  return static_cast<std::uint64_t>(::gettid());
}

bool sleepingInSystem(std::uint64_t thread) {
  // "tid (name) S ...": the state follows the name, which may hold spaces.
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

}  // namespace kelvane::testing
