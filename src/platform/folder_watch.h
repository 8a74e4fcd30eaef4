// The operating system's change notifications for the profiles tree: a
// watch on a root folder and its sub-folders (down to a depth, hidden ones
// left out, as the scan walks them), and on the folder above it for the
// root coming and going. It says where something changed, never what: the
// reader walks those folders to find out.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace kelvane::platform {

struct FolderWatchOptions {
  // Folder levels watched below the root (the root itself is level 0; the
  // caller says how many the scan walks).
  int depth = 0;
  // At most this many folders watched at once; 0: the system's limit alone.
  // Beyond it the watch fails as when the system has no more to give.
  std::size_t maxWatches = 0;
};

class FolderWatch {
 public:
  enum class News {
    none,     // the deadline passed, or wake() was called
    changed,  // something below the root, or the root itself, changed
  };

  // Watches `root` and, when `parent` is not "", `parent` for the root's
  // creation, removal or renaming (the root need not exist). Fails with the
  // reason when the OS cannot watch them.
  static std::expected<std::unique_ptr<FolderWatch>, std::string> open(
      const std::string& parent, const std::string& root, const FolderWatchOptions& options);

  virtual ~FolderWatch() = default;
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Waits until something changes, `until` passes or wake() is called. An
  // error says the watch no longer sees every change (no more watches, an
  // overflow of the queue of events, the watched folder replaced); the
  // watch is then of no further use.
  virtual std::expected<News, std::string> wait(std::chrono::steady_clock::time_point until) = 0;
  // Ends a wait() under way, or the next one, at once. Any thread.
  virtual void wake() = 0;
  // True while every watched folder is on a file system that reports every
  // change to it (a local one), so a quiet watch proves a quiet tree.
  // Network shares and FUSE report only the changes made through this
  // machine, if any.
  virtual bool complete() const = 0;
  // The folders whose entries changed since the last call, relative to the
  // root with '/' between names ("" for the root itself, which stands for
  // the whole tree). A walk of each one's subtree finds every change
  // reported so far.
  virtual std::vector<std::string> takeChanged() = 0;

 protected:
  FolderWatch() = default;
};

}  // namespace kelvane::platform
