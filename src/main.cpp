#include <cstdio>
#include <string>
#include <vector>

#include "app/headless.h"
#include "app/startup.h"
#include "app/tray_mode.h"
#include "front/origin_policy.h"
#include "platform/desktop.h"
#include "platform/end_requests.h"
#include "platform/platform.h"
#include "platform/sockets.h"

int main(int argc, char** argv) {
  using namespace kelvane;
  // Before any thread starts: see EndRequests::open.
  const auto ends = platform::EndRequests::open();
  platform::useParentConsole();
  platform::tuneAllocator();
  // Connections are bounded below this limit, the rest kept for the folder.
  platform::raiseDescriptorLimit();
  // Read first, acted on once the port is held: a start in tray mode that
  // fails before its tray runs is logged, as the tray mode logs.
  const app::CommandLine cmd = app::parseCommandLine(platform::arguments(argc, argv));
  const auto failed = [&cmd](const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    if (!cmd.headless) app::logStartFailure(line);
  };
  auto origins = front::OriginPolicy::built();
  if (!origins) {
    failed("the allowed page origins configured at build time are malformed");
    return 1;
  }
  auto env = app::systemClaimEnv();
  if (!cmd.headless) env.logFailure = app::logStartFailure;
  auto claim = app::claimPort(env);
  if (auto* status = std::get_if<int>(&claim)) return *status;
  auto listener = std::move(std::get<std::unique_ptr<net::Listener>>(claim));

  if (cmd.headless)
    return app::runHeadless(std::move(listener), cmd.folder, std::move(*origins), *ends);

  // Before any thread of the program runs: the desktop libraries set up
  // process-wide state when they start.
  auto desktop = platform::openDesktop();
  if (!desktop) {
    failed("Kelvane Overlay Connector can't show its tray icon (" + desktop.error() +
           "); start it with --no-tray to run without one.");
    return 2;
  }
  return app::runTray(std::move(listener), std::move(*origins), **desktop, *ends);
}
