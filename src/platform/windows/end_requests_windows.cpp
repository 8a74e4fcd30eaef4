#include <atomic>

#include "platform/end_requests.h"
#include "platform/windows/win32.h"

namespace kelvane::platform {

namespace {

// What the console's handler thread needs to reach the program: the event
// it sets and the cause it records. The system calls the handler with no
// argument, so these are the one place it can find them.
std::atomic<HANDLE> requested{nullptr};
std::atomic<EndCause> requestCause{EndCause::interrupted};

BOOL WINAPI onConsoleEvent(DWORD event) {
  const HANDLE wake = requested.load();
  if (wake == nullptr) return FALSE;
  EndCause cause = EndCause::interrupted;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      break;
    case CTRL_CLOSE_EVENT:
      cause = EndCause::consoleClosed;
      break;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      cause = EndCause::sessionEnd;
      break;
    default:
      return FALSE;
  }
  requestCause.store(cause);
  ::SetEvent(wake);
  if (cause == EndCause::interrupted) return TRUE;
  // The system ends the process once this returns: the program ends it
  // first, with its own status, by returning from main.
  ::Sleep(INFINITE);
  return TRUE;
}

class ConsoleEnds final : public EndRequests {
 public:
  ConsoleEnds(HANDLE request, HANDLE cancel) : request_(request), cancel_(cancel) {
    if (request_ == nullptr) return;
    requested.store(request_);
    if (::SetConsoleCtrlHandler(&onConsoleEvent, TRUE) == FALSE) requested.store(nullptr);
  }
  ~ConsoleEnds() override {
    if (requested.load() == request_) ::SetConsoleCtrlHandler(&onConsoleEvent, FALSE);
    requested.store(nullptr);
    // The handler may still hold the request event: it stays until the
    // process ends.
    if (cancel_ != nullptr) ::CloseHandle(cancel_);
  }
  ConsoleEnds(const ConsoleEnds&) = delete;
  ConsoleEnds& operator=(const ConsoleEnds&) = delete;

  std::optional<EndCause> wait() override {
    if (cancel_ == nullptr) return std::nullopt;
    const HANDLE both[2] = {cancel_, request_};
    const DWORD n = request_ != nullptr ? 2 : 1;
    if (::WaitForMultipleObjects(n, both, FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
      return std::nullopt;
    return requestCause.load();
  }

  void cancel() override {
    if (cancel_ != nullptr) ::SetEvent(cancel_);
  }

 private:
  HANDLE request_;
  HANDLE cancel_;
};

}  // namespace

std::unique_ptr<EndRequests> EndRequests::open() {
  // Manual reset: a request or a cancel stays seen.
  return std::make_unique<ConsoleEnds>(::CreateEventW(nullptr, TRUE, FALSE, nullptr),
                                       ::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

}  // namespace kelvane::platform
