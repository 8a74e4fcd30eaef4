#include "platform/splice.h"

#include <utility>

#include "platform/windows/win32.h"

namespace kelvane::platform {

// Windows moves no bytes between two sockets inside the kernel: open says
// so, and the copy loop moves them through its own buffer.
struct SocketSplice::State {};

SocketSplice::SocketSplice(std::unique_ptr<State> state) : state_(std::move(state)) {}
SocketSplice::~SocketSplice() = default;

std::unique_ptr<SocketSplice> SocketSplice::open(SocketHandle) {
  return nullptr;
}

std::size_t SocketSplice::chunk() const {
  return 0;
}

std::ptrdiff_t SocketSplice::fill(SocketHandle, std::size_t) {
  ::WSASetLastError(WSAEOPNOTSUPP);
  return -1;
}

std::ptrdiff_t SocketSplice::drain(SocketHandle, std::size_t) {
  ::WSASetLastError(WSAEOPNOTSUPP);
  return -1;
}

}  // namespace kelvane::platform
