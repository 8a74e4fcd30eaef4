// Message boxes and dialogs run on threads of their own and block them
// until the user answers. When the tray's loop ends, the program must not
// wait for an answer that may never come: the gate closes whatever is
// still open and lets no new box open.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/windows/win32.h"

namespace kelvane::platform::windows {

class ModalGate {
 public:
  // Held by a thread while it shows a box or a dialog.
  class Pass {
   public:
    explicit Pass(ModalGate& gate) : gate_(&gate) {}
    ~Pass();
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    ModalGate* gate_;
  };

  // A pass for the calling thread; nullopt once the gate is closed.
  std::optional<Pass> enter();
  // Refuses new passes, closes the dialog windows of the threads that hold
  // one (as the user's close box would) and waits until they all left.
  void closeAll();

 private:
  void leave(DWORD thread);

  std::mutex mu_;
  std::condition_variable left_;
  std::vector<DWORD> threads_;
  bool closed_ = false;
};

}  // namespace kelvane::platform::windows
