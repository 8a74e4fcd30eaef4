#include "share/write.h"

#include <thread>

#include "share/messages.h"
#include "share/profiles.h"

namespace kelvane::share {

namespace {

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

// Caches bytes just read from or written to `path`, with the file's status.
const DiskFile& cacheFile(FileCache& files, const std::string& root, std::string_view path,
                          std::string_view bytes) {
  std::int64_t mod = 0, size = 0;
  if (const auto info = platform::statBelow(root, path)) {
    mod = info->modNanos;
    size = info->size;
  }
  return files.put(path, mod, size, version(bytes), bytes);
}

}  // namespace

platform::FileResult<void> retry(const std::function<platform::FileResult<void>()>& op,
                                 const RetryPolicy& retries) {
  platform::FileResult<void> result;
  for (int attempt = 1; attempt <= retries.attempts; ++attempt) {
    result = op();
    if (result || result.error().notExist || result.error().changed || result.error().link) {
      return result;
    }
    if (retries.sleep) {
      retries.sleep(retries.pause);
    } else {
      std::this_thread::sleep_for(retries.pause);
    }
  }
  return result;
}

void pruneDirs(const std::string& dir, const std::string& root) {
  if (dir == root || !dir.starts_with(root + platform::kPathSeparator)) return;
  std::string rel = dir.substr(root.size() + 1);
  for (char& c : rel) {
    if (c == platform::kPathSeparator) c = '/';
  }
  platform::pruneBelow(root, rel);
}

platform::FileResult<void> writeAtomic(const std::string& path, std::string_view bytes,
                                       Durability durability, const RetryPolicy& retries,
                                       platform::Readable readable) {
  return platform::replaceFile(
      path, bytes,
      {.flush = durability == Durability::flush,
       .readable = readable,
       .rename = [&retries](const std::string& from, const std::string& to) {
         return retry([&] { return platform::renameReplace(from, to); }, retries);
       }});
}

WriteOutcome applyWrite(FolderState state, const std::string& root, FileCache& files,
                        const ShareMsg& request, Durability durability, const RetryPolicy& retries,
                        const std::function<void()>& beforeChange) {
  const auto error = [&](std::string_view text) {
    return WriteOutcome{errorMsg(request.ID, request.Path, text), std::nullopt};
  };
  if (state != FolderState::ok) return error(kErrUnreachable);
  if (!validPath(request.Path)) return error(kErrNotProfile);
  if (static_cast<std::int64_t>(request.Data.size()) > kMaxFileSize) return error(kErrTooBig);

  // The disk's content (none when there is no file) answered as a conflict.
  const auto conflict = [&](const std::string* disk) -> WriteOutcome {
    const DiskFile* old = files.find(request.Path);
    std::optional<MessageText> notice;
    if (disk && validContent(*disk)) {
      const bool changed = old == nullptr || old->v() != version(*disk);
      const DiskFile& stored = cacheFile(files, root, request.Path, *disk);
      if (changed) notice = changedMsg(request.Path, &stored);
      return {conflictMsg(request.ID, request.Path, &stored), std::move(notice)};
    }
    if (!disk && old != nullptr) {
      files.erase(request.Path);
      notice = changedMsg(request.Path, nullptr);
    }
    return {conflictMsg(request.ID, request.Path, nullptr), std::move(notice)};
  };
  // The file as it is now, or the reply when it cannot be read.
  const auto readCurrent =
      [&]() -> std::expected<std::optional<platform::ReadBelow>, WriteOutcome> {
    auto read = platform::readBelow(root, request.Path);
    if (read) return std::move(*read);
    if (read.error().link) return std::unexpected(error(kErrNotProfile));
    if (!read.error().notExist) return std::unexpected(error(read.error().text));
    return std::nullopt;
  };
  // Another program changed the file between the read and the change.
  const auto changedUnderneath = [&]() -> WriteOutcome {
    auto now = readCurrent();
    if (!now) return std::move(now.error());
    return conflict(*now ? &(*now)->bytes : nullptr);
  };

  const std::int64_t readAt = nowNanos();
  auto read = readCurrent();
  if (!read) return std::move(read.error());
  const std::optional<platform::ReadBelow>& current = *read;
  const std::string currentVersion = current ? version(current->bytes) : std::string();
  const std::string expectedVersion = request.Base.value_or("");

  if (currentVersion != expectedVersion) {
    return conflict(current ? &current->bytes : nullptr);
  }

  // Right before the change the file must still be the one just versioned.
  platform::Expected expected{.beforeChange = beforeChange};
  if (current) {
    expected.file = current->info;
    if (current->info.modNanos > readAt - kSameTimeWindowNanos) {
      expected.sameContent = [&currentVersion](std::string_view bytes) {
        return version(bytes) == currentVersion;
      };
    }
  }
  const platform::Attempts attempts = [&retries](const auto& op) { return retry(op, retries); };

  if (isDelete(request.Data)) {
    if (current) {
      auto removed = platform::removeBelow(root, request.Path, expected, attempts);
      if (!removed && removed.error().changed) return changedUnderneath();
      if (!removed && removed.error().link) return error(kErrNotProfile);
      if (!removed && !removed.error().notExist) return error(removed.error().text);
      const auto slash = request.Path.rfind('/');
      platform::pruneBelow(root, std::string_view(request.Path).substr(0, slash));
    }
    files.erase(request.Path);
    return {wroteMsg(request.ID, request.Path, ""), changedMsg(request.Path, nullptr)};
  }

  if (!validContent(request.Data)) return error(kErrNotJson);
  if (auto written = platform::replaceBelow(root, request.Path, request.Data, expected,
                                            durability == Durability::flush, attempts);
      !written) {
    if (written.error().changed) return changedUnderneath();
    if (written.error().link) return error(kErrNotProfile);
    return error(written.error().text);
  }
  const DiskFile& stored = cacheFile(files, root, request.Path, request.Data);
  return {wroteMsg(request.ID, request.Path, stored.v()), changedMsg(request.Path, &stored)};
}

}  // namespace kelvane::share
