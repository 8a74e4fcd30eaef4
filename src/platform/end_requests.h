// Requests from outside to end the program, taken over from the system's
// default of ending the process at once, so that it ends well: Ctrl+C and
// termination signals, the console window closing, the session ending.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace kelvane::platform {

enum class EndCause : std::uint8_t {
  interrupted,    // Ctrl+C (SIGINT, Ctrl+Break)
  terminated,     // another program or the system asked (SIGTERM)
  consoleClosed,  // the console window the program runs in was closed
  sessionEnd,     // the user logs off or the system shuts down
};

class EndRequests {
 public:
  // Opened first in main, before any thread starts: every thread of the
  // program leaves the requests to this one. Where that cannot be set up,
  // requests end the process as before and wait() only ends by cancel().
  static std::unique_ptr<EndRequests> open();
  virtual ~EndRequests() = default;

  // Blocks until a request comes, with its cause, or until cancel() (none).
  // Once it has returned a cause, the process may be ended by the system
  // soon after the program's own end: at most a few seconds for the last
  // work. Called by one thread.
  virtual std::optional<EndCause> wait() = 0;
  // Ends wait(), now or when it is called later; any thread.
  virtual void cancel() = 0;
};

}  // namespace kelvane::platform
