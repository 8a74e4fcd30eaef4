// Plays another program that acts the instant a read of ours ends, for the
// step of a write that no seam marks: the read of the file. One
// implementation per OS.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kelvane::testing {

class AfterRead {
 public:
  // Runs `then` once, on a thread of its own, as soon as the file `name` in
  // `dir` is closed after a read. Null where the OS does not report reads.
  static std::unique_ptr<AfterRead> start(const std::filesystem::path& dir, const std::string& name,
                                          std::function<void()> then);
  // Waits until `then` has run when the read it waits for has happened.
  virtual ~AfterRead() = default;
  AfterRead(const AfterRead&) = delete;
  AfterRead& operator=(const AfterRead&) = delete;

 protected:
  AfterRead() = default;
};

}  // namespace kelvane::testing
