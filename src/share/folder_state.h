// The shared folder's state as the last check found it, and its text in
// the "folder" message.
#pragma once

#include <string_view>

namespace kelvane::share {

enum class FolderState {
  unchecked,  // not yet checked: the message's state is ""
  none,       // no folder chosen
  missing,    // chosen, but not a folder that can be read
  ok,
};

constexpr std::string_view stateText(FolderState state) {
  switch (state) {
    case FolderState::unchecked:
      return "";
    case FolderState::none:
      return "none";
    case FolderState::missing:
      return "missing";
    case FolderState::ok:
      return "ok";
  }
  return "";
}

}  // namespace kelvane::share
