#include "platform/linux/desktop_services.h"

#include "platform/linux/autostart_entry.h"
#include "platform/platform.h"

namespace kelvane::platform::linux_desktop {

bool autostartEnabled() {
  const auto config = configDir();
  return config && autostartEnabledIn(autostartFolder(*config));
}

std::expected<void, std::string> setAutostart(bool on) {
  const auto config = configDir();
  if (!config)
    return std::unexpected("No configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
  if (!on) return disableAutostartIn(autostartFolder(*config));
  const auto program = executablePath();
  if (!program) return std::unexpected("The program's own path is unknown (/proc/self/exe)");
  return enableAutostartIn(autostartFolder(*config), *program);
}

void removeLegacy() {
  if (const auto config = configDir()) removeLegacyIn(*config);
}

}  // namespace kelvane::platform::linux_desktop
