// What the shared folder's service can be tuned by, and its defaults.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/folder_watch.h"
#include "share/outbox.h"
#include "share/write.h"

namespace kelvane::share {

inline constexpr std::size_t kJobQueueCapacity = 256;
inline constexpr auto kRefreshPeriod = std::chrono::milliseconds(1500);
// Changes on disk wait this long for more before a refresh looks at them,
// so an editor's several writes make one refresh; a steady stream of
// changes still makes one at least as often as kWatchBurst.
inline constexpr auto kWatchQuiet = std::chrono::milliseconds(20);
inline constexpr auto kWatchBurst = std::chrono::milliseconds(200);
// While a watch reports every change, refreshes with nothing reported skip
// the walk of the folder, but one walks it at least this often.
inline constexpr auto kFullWalkPeriod = std::chrono::seconds(30);
// Past this many reported folders a refresh walks the whole tree.
inline constexpr std::size_t kMaxWalkFolders = 64;
// A watch that failed is tried again after this long.
inline constexpr auto kWatchRetry = std::chrono::seconds(30);
// How often an open watch checks that the profiles root and the folder
// above it, links followed, are still the folders it watches (a folder on
// the way replaced, a link re-pointed).
inline constexpr auto kWatchCheck = std::chrono::milliseconds(250);
// Messages over 64 KiB being read from the panels or waiting for the
// worker, all panels together, each counted twice (it and its request); a
// panel whose next message does not fit waits before its payload is read,
// and so stops reading, until there is room. One message of any size may
// be held alone.
inline constexpr std::size_t kQueuedWriteBytes = 64ull << 20;
inline constexpr std::string_view kErrNoMemory = "Not enough memory";
// "/files" sessions open at once from one page origin: far above the panels
// a streamer opens, far below the connection bound, so sessions left open
// by one page never keep another page's panels out.
inline constexpr std::size_t kSessionsPerOrigin = 64;
// A message that holds room in the write budget arrives whole within this,
// or its session ends: one page cannot start a large message, stop, and so
// keep every other page's large ones waiting. A page on this computer sends
// 64 MiB in well under a second.
inline constexpr auto kLargeMessageTime = std::chrono::seconds(30);

struct ShareOptions {
  std::chrono::milliseconds refreshPeriod = kRefreshPeriod;
  Durability durability = Durability::flush;
  std::size_t outboxBytes = kOutboxBytes;
  std::size_t queuedWriteBytes = kQueuedWriteBytes;
  std::size_t sessionsPerOrigin = kSessionsPerOrigin;
  std::chrono::milliseconds largeMessageTime = kLargeMessageTime;
  platform::RetryPolicy retries{};
  // Told after each refresh has run, on the worker (tests count them).
  std::function<void()> refreshed{};
  // Folders watched at most at once; 0: the system's limit alone.
  std::size_t maxWatches = 0;
  // Told, on the watcher's thread, when watching the folder for changes
  // fails and the periodic refresh alone finds them, with why; once until a
  // watch works again.
  std::function<void(const std::string& why)> watchFailed{};
  // Told, on the watcher's thread, whenever a watch of the folder starts.
  std::function<void()> watchStarted{};
  // Opens the watch of a folder; unset: platform::FolderWatch::open (tests
  // put a watch of their own here).
  std::function<std::expected<std::unique_ptr<platform::FolderWatch>, std::string>(
      const std::string& parent, const std::string& root,
      const platform::FolderWatchOptions& options)>
      openWatch{};
};

}  // namespace kelvane::share
