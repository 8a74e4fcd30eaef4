// The scan of the profiles root into the file cache.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/files.h"
#include "share/cache.h"

namespace kelvane::share {

inline constexpr auto kStaleTempAge = std::chrono::minutes(10);

// Brings `files` up to date with the tree below `root` and returns the
// profile paths whose content changed (in walk order) followed by those that
// disappeared. Fails, changing nothing, only when `root` exists but cannot
// be read. Files below a folder that cannot be listed keep their entries.
platform::FileResult<std::vector<std::string>> scan(const std::string& root, FileCache& files,
                                                    std::chrono::system_clock::time_point now);

}  // namespace kelvane::share
