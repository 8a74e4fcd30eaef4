// The shell's side of a folder choice, as the share sees it: the one that
// can ask the user for a folder. The shell implements it and registers it
// with the share; the share only passes a panel's request on.
#pragma once

namespace kelvane::share {

class FolderChooser {
 public:
  virtual ~FolderChooser() = default;
  // A panel asked for a folder. On the panel's session thread: must not
  // wait for the user. The chooser opens the choice with
  // Share::beginChoice and ends it with Share::finishChoice.
  virtual void choose() = 0;
};

}  // namespace kelvane::share
