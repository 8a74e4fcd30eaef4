#include "platform/desktop.h"

namespace kelvane::platform {

// The Windows tray is not written yet: tray mode refuses plainly, so the
// program says how to run without it instead of starting half a desktop.
std::expected<std::unique_ptr<Desktop>, std::string> openDesktop() {
  return std::unexpected(std::string("this Windows build has no tray support yet"));
}

}  // namespace kelvane::platform
