#include "share/write.h"

#include <optional>
#include <utility>

#include "share/messages.h"
#include "share/profiles.h"

namespace kelvane::share {

namespace {

using FileErrorKind = platform::FileError::Kind;

// A file whose modification time lies this close to the moment it was read
// may change again without its time moving (FAT keeps 2 s steps, and a
// coarse clock tick on other file systems): then only its content tells.
constexpr std::int64_t kSameTimeWindowNanos = 2'000'000'000;

bool isDelete(std::string_view data) {
  return data.empty() || data == "null";
}

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Caches bytes just read from or written to `path` with the status of the
// file they were read from or written to: a later look at the path may
// meet another program's save, which the cache would then never re-read.
const DiskFile& cacheFile(FileCache& files, std::string_view path, const platform::FileInfo& info,
                          std::string_view bytes) {
  return files.put(path, info.modNanos, info.size, version(bytes), bytes);
}

FileIdentity identityOf(const platform::FileInfo& info) {
  return {.mod = info.modNanos, .size = info.size, .device = info.device, .fileId = info.fileId};
}

// `entry` holds the bytes read through one handle at `readAt` from the file
// `info` describes. Proven only when the file had last changed so long
// before that any later change moves its time.
void prove(DiskFile* entry, const platform::FileInfo& info, std::int64_t readAt) {
  if (entry == nullptr || (info.device == 0 && info.fileId == 0)) return;
  if (info.modNanos <= readAt - kSameTimeWindowNanos) entry->proven = identityOf(info);
}

// The cache entry of `path` and the file's status, when the file still has
// the identity the entry was proven by.
std::optional<std::pair<const DiskFile*, platform::FileInfo>> provenEntry(const std::string& root,
                                                                          const FileCache& files,
                                                                          std::string_view path) {
  const DiskFile* entry = files.find(path);
  if (entry == nullptr || !entry->proven) return std::nullopt;
  auto info = platform::statBelow(root, path);
  if (!info || info->isDir || identityOf(*info) != *entry->proven) return std::nullopt;
  return std::pair{entry, *info};
}

}  // namespace

WriteOutcome applyWrite(FolderState state, const std::string& root, FileCache& files,
                        const ShareMsg& request, Durability durability,
                        const platform::RetryPolicy& retries,
                        const std::function<void()>& beforeChange,
                        const std::function<void(platform::Step)>& afterStep, bool answer) {
  const auto error = [&](std::string_view text) {
    return WriteOutcome{errorMsg(request.ID, request.Path, text), std::nullopt};
  };
  if (state != FolderState::ok) return error(kErrUnreachable);
  if (!validPath(request.Path)) return error(kErrNotProfile);
  if (static_cast<std::int64_t>(request.Data.size()) > kMaxFileSize) return error(kErrTooBig);

  // A conflict reply carries the whole file: built only when it is read.
  const auto conflictReply = [&](const DiskFile* entry) {
    return answer ? conflictMsg(request.ID, request.Path, entry) : MessageText(std::string());
  };
  // The disk's content read at `readAt` (none when there is no file)
  // answered as a conflict.
  const auto conflict = [&](const platform::ReadBelow* disk, std::int64_t readAt) -> WriteOutcome {
    const DiskFile* old = files.find(request.Path);
    std::optional<MessageText> notice;
    if (disk && validContent(disk->bytes)) {
      const bool changed = old == nullptr || old->v() != version(disk->bytes);
      const DiskFile& stored = cacheFile(files, request.Path, disk->info, disk->bytes);
      // Further stale writes against this file need not read it again.
      prove(files.find(request.Path), disk->info, readAt);
      if (changed) notice = changedMsg(request.Path, &stored);
      return {conflictReply(&stored), std::move(notice)};
    }
    if (!disk && old != nullptr) {
      files.erase(request.Path);
      notice = changedMsg(request.Path, nullptr);
    }
    return {conflictReply(nullptr), std::move(notice)};
  };
  // The file as it is now, or the reply when it cannot be read.
  const auto readCurrent =
      [&]() -> std::expected<std::optional<platform::ReadBelow>, WriteOutcome> {
    auto read = platform::readBelow(root, request.Path);
    if (read) return std::move(*read);
    if (read.error().is(FileErrorKind::link)) return std::unexpected(error(kErrNotProfile));
    if (!read.error().is(FileErrorKind::notExist)) return std::unexpected(error(read.error().text));
    return std::nullopt;
  };
  // Another program changed the file between the read and the change.
  const auto changedUnderneath = [&]() -> WriteOutcome {
    const std::int64_t readAt = nowNanos();
    auto now = readCurrent();
    if (!now) return std::move(now.error());
    return conflict(*now ? &**now : nullptr, readAt);
  };

  const std::string expectedVersion = request.Base.value_or("");
  // Right before the change the file must still be the one versioned here.
  platform::Expected expected{.beforeChange = beforeChange, .afterStep = afterStep};
  std::string currentVersion;
  if (const auto known = provenEntry(root, files, request.Path)) {
    const auto& [entry, info] = *known;
    if (entry->v() != expectedVersion) return {conflictReply(entry), std::nullopt};
    expected.file = info;
  } else {
    const std::int64_t readAt = nowNanos();
    auto read = readCurrent();
    if (!read) return std::move(read.error());
    const std::optional<platform::ReadBelow>& current = *read;
    if (current) currentVersion = version(current->bytes);
    if (currentVersion != expectedVersion) return conflict(current ? &*current : nullptr, readAt);
    if (current) {
      expected.file = current->info;
      if (current->info.modNanos > readAt - kSameTimeWindowNanos) {
        expected.sameContent = [&currentVersion](std::string_view bytes) {
          return version(bytes) == currentVersion;
        };
      }
    }
  }
  const platform::Attempts attempts = [&retries](const auto& op) {
    return platform::retry(op, retries);
  };

  if (isDelete(request.Data)) {
    if (expected.file) {
      auto removed = platform::removeBelow(root, request.Path, expected, attempts);
      if (!removed && removed.error().is(FileErrorKind::changed)) return changedUnderneath();
      if (!removed && removed.error().is(FileErrorKind::link)) return error(kErrNotProfile);
      if (!removed && !removed.error().is(FileErrorKind::notExist))
        return error(removed.error().text);
      const auto slash = request.Path.rfind('/');
      platform::pruneBelow(root, std::string_view(request.Path).substr(0, slash));
    }
    files.erase(request.Path);
    return {wroteMsg(request.ID, request.Path, ""), changedMsg(request.Path, nullptr)};
  }

  if (!validContent(request.Data)) return error(kErrNotJson);
  auto written = platform::replaceBelow(root, request.Path, request.Data, expected,
                                        durability == Durability::flush, attempts);
  if (!written) {
    if (written.error().is(FileErrorKind::changed)) return changedUnderneath();
    if (written.error().is(FileErrorKind::link)) return error(kErrNotProfile);
    return error(written.error().text);
  }
  const DiskFile& stored = cacheFile(files, request.Path, *written, request.Data);
  return {wroteMsg(request.ID, request.Path, stored.v()), changedMsg(request.Path, &stored)};
}

}  // namespace kelvane::share
