// The tray mode's log: the lines the headless mode writes to standard
// error, kept in a file next to the settings that a user can send along
// when something goes wrong. A thread of its own writes it, so no
// connection ever waits on the disk; it is bounded: past the limit the
// file becomes "<name>.1" (replacing the older one) and a new one starts.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kelvane::app {

inline constexpr std::uint64_t kLogLimit = std::uint64_t{1} << 20;
// A longer line is cut: a line tells what happened, it carries no data.
inline constexpr std::size_t kLogLineLimit = 4096;
// Lines waiting for the disk; more are counted, not kept.
inline constexpr std::size_t kLogBacklog = 1024;

class LogFile {
 public:
  // An empty path keeps no log.
  explicit LogFile(std::string path, std::uint64_t limit = kLogLimit);
  // Writes what is still queued, then stops.
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // One line, without its end, stamped with the time of this call. Never
  // waits for the disk; a failure to write is not reported (the log must
  // never stop the program).
  void write(std::string_view text);

  // Waits until every line written so far is in the file (or failed).
  void flush();

 private:
  void run();
  void append(const std::deque<std::string>& lines);
  void store(const std::string& text);

  const std::string path_;
  const std::uint64_t limit_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool writing_ = false;
  std::deque<std::string> queue_;
  std::size_t dropped_ = 0;
  bool stopping_ = false;
  std::thread writer_;  // last: starts once the rest is in place
};

}  // namespace kelvane::app
