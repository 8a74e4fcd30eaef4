#include "alloc_seam.h"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace {

// The test binary's own, replacing the library's operator new for every
// test: off (no size fails) unless a test turns it on.
std::atomic<std::size_t> failFrom{std::numeric_limits<std::size_t>::max()};
// The test's own thread, which plays the peers, is spared.
thread_local bool spared = false;

void* allocate(std::size_t size) {
  if (size >= failFrom.load(std::memory_order_relaxed) && !spared) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
// The nothrow forms too: every form that pairs with the deletes below must
// come from here, or a sanitizer's own would be freed by these.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace kelvane::testing {

FailLargeAllocations::FailLargeAllocations(std::size_t bytes) {
  spared = true;
  failFrom.store(bytes);
}

FailLargeAllocations::~FailLargeAllocations() {
  failFrom.store(std::numeric_limits<std::size_t>::max());
  spared = false;
}

}  // namespace kelvane::testing
