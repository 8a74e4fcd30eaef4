/*
 * Binding the port doubles as the check for a running copy: claimPort() listens first and asks who
 * answers only when that fails. A predecessor is told to quit and the bind is retried; if the port
 * stays taken, the start ends with a message and an exit status. These steps go through ClaimEnv,
 * filled with the real calls by systemClaimEnv().
 */
#include "app/startup.h"

#include <thread>

#include "net/http_client.h"
#include "platform/platform.h"
#include "util/app_info.h"

namespace kelvane::app {

namespace {

constexpr std::string_view kAlreadyRunningTitle = "Kelvane Overlay Connector is already running";
constexpr std::string_view kAlreadyRunningText =
    "Look for its icon in the system tray (bottom right of the screen; you may need to click "
    "the ^ arrow).";
constexpr std::string_view kBusyTitle = "Kelvane Overlay Connector couldn't start";
constexpr std::string_view kBusyText =
    "Another program on this computer is using port 4456. Restart the computer and try again.";
// With the 200 ms pause, the predecessor gets about five seconds to release the port.
constexpr int kLegacyRetries = 25;
constexpr auto kLegacyRetryPause = std::chrono::milliseconds(200);
constexpr std::size_t kProbeBodyBytes = 512;

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cmd;
  // The flag counts only in first place: "--folder X --no-tray" leaves both fields at their
  // defaults.
  if (args.empty() || args[0] != "--no-tray") return cmd;
  cmd.headless = true;
  if (args.size() >= 3 && args[1] == "--folder") cmd.folder = args[2];
  return cmd;
}

std::string ownerAt(const std::string& hostPort, std::chrono::milliseconds limit) {
  auto body = net::getPrefix(hostPort, "/", kProbeBodyBytes, net::Clock::now() + limit);
  if (!body) return {};
  for (const std::string_view name : {kAppName, kLegacyName}) {
    // The space must follow the name, so a longer word starting with it doesn't match; the size
    // test keeps that index in range.
    if (body->size() > name.size() && body->starts_with(name) && (*body)[name.size()] == ' ') {
      return std::string(name);
    }
  }
  return {};
}

ClaimEnv systemClaimEnv() {
  return ClaimEnv{
      .listen = [] { return net::Listener::listen(std::string(kListenHost), kListenPort); },
      .owner = [] { return ownerAt(std::string(kListenAddr)); },
      .quitLegacy = platform::quitLegacy,
      .alert = platform::alert,
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
}

ClaimResult claimPort(const ClaimEnv& env) {
  auto listener = env.listen();
  if (!listener && env.owner() == kLegacyName) {
    env.quitLegacy();
    for (int attempt = 0; attempt < kLegacyRetries && !listener; ++attempt) {
      env.sleep(kLegacyRetryPause);
      listener = env.listen();
    }
  }
  if (listener) return std::move(*listener);
  // Asked afresh, since the holder may have changed during the retries.
  if (env.owner() == kAppName) {
    env.alert(kAlreadyRunningTitle, kAlreadyRunningText);
    return 0;
  }
  if (env.logFailure) env.logFailure(std::string(kBusyTitle) + ": " + std::string(kBusyText));
  env.alert(kBusyTitle, kBusyText);
  return 1;
}

}  // namespace kelvane::app
