#include "share/write.h"

#include <random>
#include <thread>

#include "share/messages.h"
#include "share/profiles.h"

namespace kelvane::share {

namespace {

constexpr int kTempNameAttempts = 10'000;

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

platform::FileResult<platform::NewFile> createTemp(const std::string& dir, const std::string& name,
                                                   platform::Readable readable) {
  std::random_device seed;
  std::mt19937 rng(seed());
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    const std::string path =
        platform::joinPath(dir, "." + name + "." + std::to_string(rng()) + ".tmp");
    auto file = platform::NewFile::create(path, readable);
    if (file || !file.error().alreadyExists) return file;
  }
  return std::unexpected(platform::FileError{
      false, true,
      "createtemp " + platform::joinPath(dir, "." + name + ".*.tmp") + ": file exists"});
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
  const std::string dir = platform::parentDir(path);
  if (auto made = platform::makeDirs(dir); !made) return made;
  const std::string name = path.substr(path.find_last_of(platform::kPathSeparator) + 1);
  auto temp = createTemp(dir, name, readable);
  if (!temp) return std::unexpected(temp.error());
  const std::string tempPath = temp->path();

  auto result = temp->writeAll(bytes);
  // Flushed before the rename: after a power cut the profile is either the
  // old or the new content, never an empty file.
  if (result && durability == Durability::flush) result = temp->sync();
  if (auto closed = temp->close(); result && !closed) result = closed;
  if (result) {
    result = retry([&] { return platform::renameReplace(tempPath, path); }, retries);
  }
  if (!result) {
    (void)platform::removeFile(tempPath);
    return result;
  }
  if (durability == Durability::flush) (void)platform::syncDir(dir);
  return {};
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
