// The file cache: for each profile path, the bytes last read or written and
// the file status they were read at.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace kelvane::share {

struct DiskFile {
  std::int64_t mod = 0;  // modification time, nanoseconds since the epoch
  std::int64_t size = 0;
  std::string v;     // version of data
  std::string data;  // always valid content
};

using FileCache = std::unordered_map<std::string, DiskFile>;

}  // namespace kelvane::share
