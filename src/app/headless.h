// The mode without tray: both services on the claimed listener, log lines
// on standard error, until serving fails.
#pragma once

#include <memory>
#include <string>

#include "front/origin_policy.h"
#include "net/listener.h"

namespace kelvane::app {

// Returns the process's exit status.
int runHeadless(std::unique_ptr<net::Listener> listener, const std::string& folder,
                front::OriginPolicy origins);

}  // namespace kelvane::app
