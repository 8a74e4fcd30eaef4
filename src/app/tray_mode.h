// The default mode: both services on the claimed listener, with an icon in
// the notification area, until the user quits.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "front/origin_policy.h"
#include "net/listener.h"
#include "platform/desktop.h"
#include "platform/end_requests.h"

namespace kelvane::app {

// The tray mode's log file, next to the settings; "" when the user's
// configuration folder is unknown.
std::string trayLogPath();
// One line in that log, for a start in tray mode that ends before the tray
// runs: it has no console, and a box alone leaves the user nothing to send.
void logStartFailure(std::string_view line);

// Returns the process's exit status once the user has quit or an end was
// requested; by then no thread of the program uses `desktop` any more.
int runTray(std::unique_ptr<net::Listener> listener, front::OriginPolicy origins,
            platform::Desktop& desktop, platform::EndRequests& ends);

}  // namespace kelvane::app
