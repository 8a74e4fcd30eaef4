// The messages the program sends on "/files", byte for byte: compact JSON
// with members in a fixed order and file content inserted verbatim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "share/cache.h"
#include "share/folder_state.h"
#include "share/outbox.h"
#include "share/requests.h"
#include "share/write.h"

namespace kelvane::share {

// What the "folder" message tells.
struct FolderView {
  std::string path;  // the chosen folder as stored
  bool picker = false;
  bool picking = false;
  FolderState state = FolderState::unchecked;
};

std::string folderMsg(const FolderView& folder);
std::string allMsg(const FileCache& files);
// `entry` null: the file is gone. The message shares the entry's bytes.
MessageText changedMsg(std::string_view path, const DiskFile* entry);
MessageText conflictMsg(std::int64_t id, std::string_view path, const DiskFile* entry);
// `version` empty: the file was deleted.
std::string wroteMsg(std::int64_t id, std::string_view path, std::string_view version);
std::string errorMsg(std::int64_t id, std::string_view path, std::string_view text);

struct WriteOutcome {
  MessageText reply;                  // to the writer
  std::optional<MessageText> notice;  // "changed", to the other ready syncing panels
};

// What a write request's `result` tells its writer and the other panels.
// Without `answer` the reply is left empty: its writer has gone.
WriteOutcome writeMessages(const ShareMsg& request, const WriteResult& result, bool answer = true);

}  // namespace kelvane::share
