// Makes large allocations fail on demand, the way they fail when a process
// runs out of memory, so that the code's answer to it can be tested.
#pragma once

#include <cstddef>

namespace kelvane::testing {

// While one lives, every allocation through operator new of at least
// `bytes` throws std::bad_alloc, on every thread but the one that made it.
class FailLargeAllocations {
 public:
  explicit FailLargeAllocations(std::size_t bytes);
  ~FailLargeAllocations();
  FailLargeAllocations(const FailLargeAllocations&) = delete;
  FailLargeAllocations& operator=(const FailLargeAllocations&) = delete;
};

}  // namespace kelvane::testing
