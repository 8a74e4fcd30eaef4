// Start-up: the command line, the claim of the listening port with the
// recognition of whoever holds it, and the messages shown when it fails.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/listener.h"

namespace kelvane::app {

inline constexpr std::string_view kLegacyName = "Kelvane OBS Connector";
inline constexpr std::string_view kListenHost = "127.0.0.1";
inline constexpr std::uint16_t kListenPort = 4456;
inline constexpr std::string_view kListenAddr = "127.0.0.1:4456";

struct CommandLine {
  bool headless = false;
  std::string folder;  // headless only; empty when none was given
};

// `args` without the program name.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// Who answers at http://hostPort/: the application name, the predecessor's
// name, or "" for anything else or no answer within `limit`.
std::string ownerAt(const std::string& hostPort,
                    std::chrono::milliseconds limit = std::chrono::seconds(2));

// What claiming the port needs from the world, replaceable in tests.
struct ClaimEnv {
  std::function<net::Result<std::unique_ptr<net::Listener>>()> listen;
  std::function<std::string()> owner;
  std::function<void()> quitLegacy;
  std::function<void(std::string_view, std::string_view)> alert;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Takes why the start failed before the box says so; unset: not logged.
  std::function<void(std::string_view)> logFailure{};
};

ClaimEnv systemClaimEnv();

// Either the held listener, or the exit status to end the process with (the
// user has been told why).
using ClaimResult = std::variant<std::unique_ptr<net::Listener>, int>;
ClaimResult claimPort(const ClaimEnv& env);

}  // namespace kelvane::app
