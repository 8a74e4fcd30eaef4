// The default mode: both services on the claimed listener, with an icon in
// the notification area, until the user quits.
#pragma once

#include <memory>

#include "front/origin_policy.h"
#include "net/listener.h"
#include "platform/desktop.h"

namespace kelvane::app {

// Returns the process's exit status once the user has quit; by then no
// thread of the program uses `desktop` any more.
int runTray(std::unique_ptr<net::Listener> listener, front::OriginPolicy origins,
            platform::Desktop& desktop);

}  // namespace kelvane::app
