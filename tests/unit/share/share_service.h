// A share behind a real front door, and the folder message a panel expects,
// for the shared folder's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "files_panel.h"
#include "front/front_door.h"
#include "share/messages.h"
#include "share/share.h"
#include "test_support.h"

namespace kelvane::testing {

inline std::string folder(const std::string& dir, share::FolderState state, bool picker = false,
                          bool picking = false) {
  return share::folderMsg({dir, picker, picking, state});
}

// A Share behind a real front door on a free port.
struct Service {
  explicit Service(std::string dir,
                   share::ShareOptions options = {.refreshPeriod = std::chrono::hours(1)})
      : share(std::move(dir), options), front(*front::OriginPolicy::built(), {.files = &share}) {}
  share::Share share;
  front::FrontDoor front;
  LoopbackServer server{
      [this](net::ResponseWriter& w, const net::Request& r) { front.ServeHTTP(w, r); }};
};

}  // namespace kelvane::testing
