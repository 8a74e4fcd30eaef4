// The atomic replace and the retry on top of each OS's file operations.
#include <random>
#include <thread>

#include "platform/files.h"

namespace kelvane::platform {

namespace {

constexpr int kTempNameAttempts = 10'000;

FileResult<NewFile> createTemp(const std::string& dir, const std::string& name, Readable readable) {
  std::random_device seed;
  std::mt19937 rng(seed());
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    // A leading dot and another extension keep folder watchers (the shared
    // folder's scan, the desktop's autostart) from taking it for the file.
    const std::string path = joinPath(dir, "." + name + "." + std::to_string(rng()) + ".tmp");
    auto file = NewFile::create(path, readable);
    if (file || !file.error().is(FileError::Kind::alreadyExists)) return file;
  }
  return std::unexpected(
      FileError{.kind = FileError::Kind::alreadyExists,
                .text = "createtemp " + joinPath(dir, "." + name + ".*.tmp") + ": file exists"});
}

}  // namespace

FileResult<void> retry(const std::function<FileResult<void>()>& op, const RetryPolicy& retries) {
  FileResult<void> result;
  for (int attempt = 1; attempt <= retries.attempts; ++attempt) {
    result = op();
    if (result || result.error().is(FileError::Kind::notExist) ||
        result.error().is(FileError::Kind::changed) || result.error().is(FileError::Kind::link)) {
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

FileResult<void> replaceFile(const std::string& path, std::string_view bytes,
                             const ReplaceOptions& options) {
  const std::string dir = parentDir(path);
  if (auto made = makeDirs(dir); !made) return made;
  // After the folder: Windows takes '/' between components as well.
  std::string name = path.substr(dir.size());
  name.erase(0, name.find_first_not_of(std::string{'/', kPathSeparator}));
  auto temp = createTemp(dir, name, options.readable);
  if (!temp) return std::unexpected(temp.error());
  const std::string tempPath = temp->path();

  auto result = temp->writeAll(bytes);
  // Flushed before the rename: after a power cut the file holds either the
  // old or the new content, never an empty one.
  if (result && options.flush) result = temp->sync();
  if (auto closed = temp->close(); result && !closed) result = closed;
  if (result) {
    const auto rename = [&] { return renameReplace(tempPath, path); };
    result = options.retries ? retry(rename, *options.retries) : rename();
  }
  if (!result) {
    (void)removeFile(tempPath);
    return result;
  }
  if (options.flush) (void)syncDir(dir);
  return {};
}

}  // namespace kelvane::platform
