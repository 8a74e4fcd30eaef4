// Writes of profile files: the version check against the disk, the atomic
// replace, deletes, and the cache kept in step; what happened, for
// writeMessages (messages.h) to tell the writer and the others.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "share/cache.h"
#include "share/folder_state.h"
#include "share/requests.h"

namespace kelvane::share {

inline constexpr std::string_view kErrUnreachable = "The shared folder can't be reached";
inline constexpr std::string_view kErrNotProfile = "Not a profile file";
inline constexpr std::string_view kErrTooBig = "Too big for the shared folder";
inline constexpr std::string_view kErrNotJson = "Not valid JSON";

enum class Durability { flush, noFlush };

// What a write did.
enum class WriteKind {
  wrote,     // the file replaced, or removed, as asked
  conflict,  // the writer's base was not the file's version: nothing written
  refused,   // not done, for the reason in `error`
};

struct WriteResult {
  WriteKind kind = WriteKind::refused;
  // wrote: the file's entry as written (null: removed); conflict: the file
  // as it is now (null: there is none, or it holds no profile's content).
  // Valid until the cache next changes.
  const DiskFile* entry = nullptr;
  // The cache's view of the file changed: the other panels are told.
  bool changed = false;
  std::string error;  // refused: what the writer is told
};

// One write request against the folder in `state` with profiles root `root`.
// Keeps `files` in step with what it did on disk. Nothing is read or written
// through a link below `root`: such a path is not a profile file. A file that
// another program changed between the version check and the replace or
// removal is a conflict with its new content, never overwritten. A file that
// still has the identity its cache entry was proven by is checked against
// the cache and not read. `beforeChange` runs right before the disk is
// changed, `afterStep` right after each step that touches a file (seams for
// tests). Builds no message: writeMessages tells the panels.
WriteResult applyWrite(FolderState state, const std::string& root, FileCache& files,
                       const ShareMsg& request, Durability durability = Durability::flush,
                       const platform::RetryPolicy& retries = {},
                       const std::function<void()>& beforeChange = {},
                       const std::function<void(platform::Step)>& afterStep = {});

}  // namespace kelvane::share
