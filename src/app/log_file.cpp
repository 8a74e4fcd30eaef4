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
    for (const auto& line : batch) append(line);
    if (dropped > 0) {
      append(logPrefix(std::chrono::system_clock::now()) + std::to_string(dropped) +
             " lines were not written: the disk was too slow\n");
    }
    lock.lock();
  }
}

void LogFile::append(const std::string& line) {
  if (path_.empty()) return;  // no configuration folder: nowhere to keep it
  const auto info = platform::statPath(path_, false);
  if (info && info->size > 0 && static_cast<std::uint64_t>(info->size) + line.size() > limit_) {
    (void)platform::renameReplace(path_, path_ + ".1");
  }
  if (platform::appendFile(path_, line)) return;
  // The first line of a new configuration folder.
  if (platform::makeDirs(platform::parentDir(path_))) (void)platform::appendFile(path_, line);
}

}  // namespace kelvane::app
