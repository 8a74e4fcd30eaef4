// The watch of the chosen folder: a thread that keeps a platform watch on
// the folder the program reads (opened again when that folder comes to be
// another one, tried again when it fails), gathers what it reports for a
// moment, and then asks for a refresh with its walk plan. Every refresh
// carries the plan it was given when it was queued: what changed on disk
// goes from the watch, through the plan, to the refresh, never back.
//
// Threads: the watcher's own runs the watch. Everything under mu_ (the
// folder, whether its watch is complete, the folders reported and not yet
// handed out, the wake-ups) is also used by whoever takes a plan or tells
// the watcher something. mu_ is never held across a call to the hooks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/folder_watch.h"
#include "share/options.h"

namespace kelvane::share {

// What a refresh walks.
struct WalkPlan {
  // The whole tree; otherwise only `folders` (relative to the profiles
  // root), and nothing at all when there are none.
  bool whole = true;
  std::vector<std::string> folders;
};

class FolderWatcher {
 public:
  struct Hooks {
    // Whether any panel is connected: only then is the folder watched and
    // a refresh asked for.
    std::function<bool()> wanted;
    // Queues a refresh that walks `plan`; the job calls `started` first,
    // once it runs.
    std::function<void(WalkPlan plan, std::function<void()> started)> queue;
  };

  // Starts the thread on `dir`. `options` outlives this.
  FolderWatcher(std::string dir, const ShareOptions& options, Hooks hooks);
  ~FolderWatcher();  // stop()
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  void stop();
  // A new folder was chosen: until its watch starts every plan is whole.
  void setDir(std::string dir);
  // The panels came or went: the watch starts or ends.
  void poke();
  // The plan for a refresh about to be queued by someone else (the timer,
  // a greeting): what was reported and not yet handed out, or the whole
  // tree while the watch cannot prove that nothing else changed.
  WalkPlan take();
  // A walk could not finish: the next plan is whole.
  void walkWhole();

 private:
  using Clock = std::chrono::steady_clock;
  // Which folders the profiles root and the folder above it are now, links
  // followed; a change means the watch is on folders no longer read.
  struct Identity {
    bool rootThere = false;
    std::uint64_t rootDevice = 0;
    std::uint64_t rootId = 0;
    bool parentThere = false;
    std::uint64_t parentDevice = 0;
    std::uint64_t parentId = 0;
    bool operator==(const Identity&) const = default;
  };
  static Identity identify(const std::string& parent, const std::string& root);

  void run();
  WalkPlan takeLocked(Clock::time_point now);
  // Asks for a refresh with the plan as it stands, or, while the one asked
  // for last has not started, for one more once it does.
  void requestRefresh();
  void started();
  void wakeLocked();
  std::expected<std::unique_ptr<platform::FolderWatch>, std::string> open(
      const std::string& parent, const std::string& root) const;

  const ShareOptions& options_;
  const Hooks hooks_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool poked_ = false;
  std::string dir_;
  // A watch of dir_ is open and reports every change.
  bool complete_ = false;
  // Since the last whole plan: a watch started or failed, or a walk could
  // not finish (the next plan is whole); and the folders a complete watch
  // reported.
  bool walkAll_ = true;
  std::vector<std::string> folders_;
  Clock::time_point lastWhole_{};
  // A refresh asked for has not started yet; another is asked for when it
  // does.
  bool queued_ = false;
  bool again_ = false;
  platform::FolderWatch* watch_ = nullptr;  // the thread's, to wake it

  std::jthread thread_;
};

}  // namespace kelvane::share
