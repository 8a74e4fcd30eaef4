#include "share/write.h"

#include <thread>

#include "share/messages.h"
#include "share/profiles.h"

namespace kelvane::share {

namespace {

bool isDelete(std::string_view data) {
  return data.empty() || data == "null";
}

std::string targetPath(const std::string& root, std::string_view profilePath) {
  std::string target = root;
  target.push_back(platform::kPathSeparator);
  for (char c : profilePath) target.push_back(c == '/' ? platform::kPathSeparator : c);
  return target;
}

// Caches bytes just read from or written to `target`, with the file's status.
const DiskFile& cacheFile(FileCache& files, std::string_view path, const std::string& target,
                          std::string_view bytes) {
  std::int64_t mod = 0, size = 0;
  if (const auto info = platform::statPath(target, true)) {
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
    if (result || result.error().notExist) return result;
    if (retries.sleep) {
      retries.sleep(retries.pause);
    } else {
      std::this_thread::sleep_for(retries.pause);
    }
  }
  return result;
}

void pruneDirs(std::string dir, const std::string& root) {
  while (dir != root && dir.starts_with(root + platform::kPathSeparator)) {
    if (!platform::removeDir(dir)) return;
    dir = platform::parentDir(dir);
  }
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
                        const json::ShareMsg& request, Durability durability,
                        const RetryPolicy& retries) {
  const auto error = [&](std::string_view text) {
    return WriteOutcome{errorMsg(request.ID, request.Path, text), std::nullopt};
  };
  if (state != FolderState::ok) return error(kErrUnreachable);
  if (!validPath(request.Path)) return error(kErrNotProfile);
  if (static_cast<std::int64_t>(request.Data.size()) > kMaxFileSize) return error(kErrTooBig);

  const std::string target = targetPath(root, request.Path);
  std::optional<std::string> current;
  if (auto bytes = platform::readFile(target)) {
    current = std::move(*bytes);
  } else if (!bytes.error().notExist) {
    return error(bytes.error().text);
  }
  const std::string currentVersion = current ? version(*current) : std::string();
  const std::string expected = request.Base.value_or("");

  if (currentVersion != expected) {
    const DiskFile* old = files.find(request.Path);
    std::optional<std::string> notice;
    if (current && validContent(*current)) {
      const bool changed = old == nullptr || old->v() != currentVersion;
      const DiskFile& stored = cacheFile(files, request.Path, target, *current);
      if (changed) notice = changedMsg(request.Path, &stored);
      return {conflictMsg(request.ID, request.Path, &stored), std::move(notice)};
    }
    if (!current && old != nullptr) {
      files.erase(request.Path);
      notice = changedMsg(request.Path, nullptr);
    }
    return {conflictMsg(request.ID, request.Path, nullptr), std::move(notice)};
  }

  if (isDelete(request.Data)) {
    if (current) {
      auto removed = retry([&] { return platform::removeFile(target); }, retries);
      if (!removed && !removed.error().notExist) return error(removed.error().text);
      pruneDirs(platform::parentDir(target), root);
    }
    files.erase(request.Path);
    return {wroteMsg(request.ID, request.Path, ""), changedMsg(request.Path, nullptr)};
  }

  if (!validContent(request.Data)) return error(kErrNotJson);
  if (auto written = writeAtomic(target, request.Data, durability, retries); !written) {
    return error(written.error().text);
  }
  const DiskFile& stored = cacheFile(files, request.Path, target, request.Data);
  return {wroteMsg(request.ID, request.Path, stored.v()), changedMsg(request.Path, &stored)};
}

}  // namespace kelvane::share
