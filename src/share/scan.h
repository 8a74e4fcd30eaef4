// The scan of the profiles root into the file cache.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "share/cache.h"

namespace kelvane::share {

inline constexpr auto kStaleTempAge = std::chrono::minutes(10);

// Paths packed into one buffer. A first scan reports every file; a block per
// path, freed once the list is gone, would leave holes between the cache
// entries that the heap cannot give back.
class PathList {
 public:
  class Iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const PathList* list, std::size_t index) : list_(list), index_(index) {}
    std::string_view operator*() const { return (*list_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) { return {list_, index_++}; }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    const PathList* list_ = nullptr;
    std::size_t index_ = 0;
  };

  void add(std::string_view path) {
    text_ += path;
    ends_.push_back(text_.size());
  }
  std::string_view operator[](std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(start, ends_[i] - start);
  }
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, ends_.size()}; }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

// Brings `files` up to date with the tree below `root` and returns the
// profile paths whose content changed (in walk order) followed by those that
// disappeared. Fails, changing nothing, only when `root` exists but cannot
// be read. Files below a folder that cannot be listed keep their entries;
// a pipe, device or socket under a profile's name is no profile and is never
// read. `linked`, when given, gets the profiles met that have more than one
// name (hard links), whose changes under another name no folder watch sees.
platform::FileResult<PathList> scan(const std::string& root, FileCache& files,
                                    std::chrono::system_clock::time_point now,
                                    std::vector<std::string>* linked = nullptr);
// The same, for the subtrees of `folders` alone (relative to `root`, as a
// folder watch reports them; "" is the whole tree, and none is nothing):
// profiles elsewhere are neither read nor reported.
platform::FileResult<PathList> scan(const std::string& root, FileCache& files,
                                    std::chrono::system_clock::time_point now,
                                    std::vector<std::string> folders,
                                    std::vector<std::string>* linked = nullptr);

}  // namespace kelvane::share
