// The mode without tray: both services on the claimed listener, log lines
// on standard error, until an end is requested or serving fails.
#pragma once

#include <memory>
#include <string>

#include "front/origin_policy.h"
#include "net/listener.h"
#include "platform/end_requests.h"

namespace kelvane::app {

// Returns the process's exit status: 0 for a requested end, 1 when serving
// failed.
int runHeadless(std::unique_ptr<net::Listener> listener, const std::string& folder,
                front::OriginPolicy origins, platform::EndRequests& ends);

}  // namespace kelvane::app
