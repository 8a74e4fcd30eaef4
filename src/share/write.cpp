#include "share/write.h"

#include <optional>
#include <utility>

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

WriteResult applyWrite(FolderState state, const std::string& root, FileCache& files,
                       const ShareMsg& request, Durability durability,
                       const platform::RetryPolicy& retries,
                       const std::function<void()>& beforeChange,
                       const std::function<void(platform::Step)>& afterStep) {
  const auto refused = [](std::string_view text) {
    return WriteResult{.kind = WriteKind::refused, .error = std::string(text)};
  };
  if (state != FolderState::ok) return refused(kErrUnreachable);
  if (!validPath(request.Path)) return refused(kErrNotProfile);
  if (static_cast<std::int64_t>(request.Data.size()) > kMaxFileSize) return refused(kErrTooBig);

  // The disk's content read at `readAt` (none when there is no file)
  // answered as a conflict.
  const auto conflict = [&](const platform::ReadBelow* disk, std::int64_t readAt) -> WriteResult {
    const DiskFile* old = files.find(request.Path);
    if (disk && validContent(disk->bytes)) {
      const bool changed = old == nullptr || old->v() != version(disk->bytes);
      const DiskFile& stored = cacheFile(files, request.Path, disk->info, disk->bytes);
      // Further stale writes against this file need not read it again.
      prove(files.find(request.Path), disk->info, readAt);
      return {.kind = WriteKind::conflict, .entry = &stored, .changed = changed, .error = {}};
    }
    const bool gone = !disk && old != nullptr;
    if (gone) files.erase(request.Path);
    return {.kind = WriteKind::conflict, .entry = nullptr, .changed = gone, .error = {}};
  };
  // The file as it is now, or why it cannot be read.
  const auto readCurrent = [&]() -> std::expected<std::optional<platform::ReadBelow>, WriteResult> {
    auto read = platform::readBelow(root, request.Path);
    if (read) return std::move(*read);
    if (read.error().is(FileErrorKind::link)) return std::unexpected(refused(kErrNotProfile));
    if (!read.error().is(FileErrorKind::notExist)) {
      return std::unexpected(refused(read.error().text));
    }
    return std::nullopt;
  };
  // Another program changed the file between the read and the change.
  const auto changedUnderneath = [&]() -> WriteResult {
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
    if (entry->v() != expectedVersion) {
      return {.kind = WriteKind::conflict, .entry = entry, .changed = false, .error = {}};
    }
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
      if (!removed && removed.error().is(FileErrorKind::link)) return refused(kErrNotProfile);
      if (!removed && !removed.error().is(FileErrorKind::notExist)) {
        return refused(removed.error().text);
      }
      const auto slash = request.Path.rfind('/');
      platform::pruneBelow(root, std::string_view(request.Path).substr(0, slash));
    }
    files.erase(request.Path);
    return {.kind = WriteKind::wrote, .entry = nullptr, .changed = true, .error = {}};
  }

  if (!validContent(request.Data)) return refused(kErrNotJson);
  auto written = platform::replaceBelow(root, request.Path, request.Data, expected,
                                        durability == Durability::flush, attempts);
  if (!written) {
    if (written.error().is(FileErrorKind::changed)) return changedUnderneath();
    if (written.error().is(FileErrorKind::link)) return refused(kErrNotProfile);
    return refused(written.error().text);
  }
  const DiskFile& stored = cacheFile(files, request.Path, *written, request.Data);
  return {.kind = WriteKind::wrote, .entry = &stored, .changed = true, .error = {}};
}

}  // namespace kelvane::share
