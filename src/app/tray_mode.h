// The default mode: both services on the claimed listener, with an icon in
// the notification area, until the user quits.
#pragma once

#include <memory>

#include "front/origin_policy.h"
#include "net/listener.h"
#include "platform/desktop.h"

namespace kelvane::app {

// Returns the process's exit status. The desktop is shared with the folder
// dialogs' threads, which may outlive this call by a moment.
int runTray(std::unique_ptr<net::Listener> listener, front::OriginPolicy origins,
            std::shared_ptr<platform::Desktop> desktop);

}  // namespace kelvane::app
