#include "app/log_file.h"

#include <chrono>
#include <utility>

#include "app/log.h"
#include "platform/files.h"

namespace kelvane::app {

LogFile::LogFile(std::string path, std::uint64_t limit)
    : path_(std::move(path)), limit_(limit), writer_([this] { run(); }) {}

LogFile::~LogFile() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

void LogFile::write(std::string_view text) {
  std::string line = logPrefix(std::chrono::system_clock::now());
  if (text.size() > kLogLineLimit) {
    // Cut where a character starts, never inside one.
    std::size_t cut = kLogLineLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    line.append(text.substr(0, cut)).append("…");
  } else {
    line.append(text);
  }
  line.push_back('\n');
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kLogBacklog) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(line));
  }
  wake_.notify_one();
}

void LogFile::flush() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void LogFile::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    writing_ = false;
    idle_.notify_all();
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything written
    std::deque<std::string> batch;
    batch.swap(queue_);
    const std::size_t dropped = std::exchange(dropped_, 0);
    writing_ = true;
    lock.unlock();
    if (dropped > 0) {
      batch.push_back(logPrefix(std::chrono::system_clock::now()) + std::to_string(dropped) +
                      " lines were not written: the disk was too slow\n");
    }
    append(batch);
    lock.lock();
  }
}

// The file is opened once per batch, not once per line: a burst costs one
// open, and the limit is still kept to the line.
void LogFile::append(const std::deque<std::string>& lines) {
  if (path_.empty()) return;  // no configuration folder: nowhere to keep it
  const auto info = platform::statPath(path_, false);
  std::uint64_t size = info ? static_cast<std::uint64_t>(info->size) : 0;
  std::string pending;
  for (const auto& line : lines) {
    if (size + pending.size() > 0 && size + pending.size() + line.size() > limit_) {
      store(pending);
      pending.clear();
      (void)platform::renameReplace(path_, path_ + ".1");
      size = 0;
    }
    pending += line;
  }
  store(pending);
}

void LogFile::store(const std::string& text) {
  if (text.empty() || platform::appendFile(path_, text)) return;
  // The first lines of a new configuration folder.
  if (platform::makeDirs(platform::parentDir(path_))) (void)platform::appendFile(path_, text);
}

}  // namespace kelvane::app
