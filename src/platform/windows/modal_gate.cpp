#include "platform/windows/modal_gate.h"

#include <algorithm>
#include <chrono>
#include <string_view>

namespace kelvane::platform::windows {

namespace {

// Message boxes and the folder dialog are dialog windows of this class.
constexpr std::wstring_view kDialogClass = L"#32770";
// A box may still be on its way to the screen when the gate closes: its
// thread's windows are looked at again until it is gone.
constexpr std::chrono::milliseconds kCloseRetry{50};

BOOL CALLBACK closeDialog(HWND window, LPARAM) {
  wchar_t name[16] = {};
  const int length = ::GetClassNameW(window, name, static_cast<int>(std::size(name)));
  if (std::wstring_view(name, static_cast<std::size_t>(std::max(length, 0))) == kDialogClass)
    ::PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}

}  // namespace

ModalGate::Pass::~Pass() {
  if (gate_ != nullptr) gate_->leave(::GetCurrentThreadId());
}

std::optional<ModalGate::Pass> ModalGate::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  threads_.push_back(::GetCurrentThreadId());
  return Pass(*this);
}

void ModalGate::leave(DWORD thread) {
  {
    std::lock_guard lock(mu_);
    if (const auto it = std::find(threads_.begin(), threads_.end(), thread); it != threads_.end())
      threads_.erase(it);
  }
  left_.notify_all();
}

void ModalGate::closeAll() {
  std::unique_lock lock(mu_);
  closed_ = true;
  while (!threads_.empty()) {
    for (const DWORD thread : threads_) ::EnumThreadWindows(thread, &closeDialog, 0);
    left_.wait_for(lock, kCloseRetry);
  }
}

}  // namespace kelvane::platform::windows
