// The file cache: for each profile path, the bytes last read or written and
// the file status they were read at.
//
// A shared folder is mostly many small profiles, so each entry is one heap
// block (fields, path and bytes together) and the index holds only pointers:
// a cached tree costs little more memory than its bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kelvane::share {

// Which file, and at which change: as a file's status tells it.
struct FileIdentity {
  std::int64_t mod = 0;  // modification time, nanoseconds since the epoch
  std::int64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t fileId = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Immutable but for its status (mod, size): a message that carries the
// bytes shares the entry (shared_from_this) rather than copying them.
class DiskFile : public std::enable_shared_from_this<DiskFile> {
 public:
  static constexpr std::size_t kVersionSize = 16;

  std::int64_t mod = 0;  // modification time, nanoseconds since the epoch
  std::int64_t size = 0;
  // The file's identity when these bytes were read from it through one
  // handle, so long after its last change that a later change moves its
  // time: while the file keeps it, it holds these bytes. None: unproven.
  std::optional<FileIdentity> proven;

  std::string_view path() const { return {tail(), pathSize_}; }
  std::string_view v() const { return {version_, kVersionSize}; }            // version of data
  std::string_view data() const { return {tail() + pathSize_, dataSize_}; }  // valid content

 private:
  friend class FileCache;
  struct Release {
    void operator()(DiskFile* file) const;
  };
  using Owned = std::shared_ptr<DiskFile>;

  // `version` must be kVersionSize characters, as version() makes them.
  static Owned make(std::string_view path, std::int64_t mod, std::int64_t size,
                    std::string_view version, std::string_view data);
  DiskFile() = default;

  const char* tail() const { return reinterpret_cast<const char*>(this + 1); }

  char version_[kVersionSize] = {};
  std::uint32_t pathSize_ = 0;
  std::uint32_t dataSize_ = 0;  // profiles are far below 4 GiB
};

class FileCache {
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const {
      return std::hash<std::string_view>{}(path);
    }
    std::size_t operator()(const DiskFile::Owned& file) const { return (*this)(file->path()); }
  };
  struct PathEqual {
    using is_transparent = void;
    static std::string_view key(std::string_view path) { return path; }
    static std::string_view key(const DiskFile::Owned& file) { return file->path(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return key(a) == key(b);
    }
  };
  using Set = std::unordered_set<DiskFile::Owned, PathHash, PathEqual>;

 public:
  // Iteration yields each entry as a pointer-like handle, in no set order.
  using const_iterator = Set::const_iterator;

  const DiskFile* find(std::string_view path) const;
  DiskFile* find(std::string_view path);
  bool contains(std::string_view path) const { return find(path) != nullptr; }
  // Adds the path's entry or replaces it; the entry returned lives until it
  // is replaced or removed (or longer, shared by a message). An entry that
  // holds these bytes already only takes the new status, so every message
  // that carries them shares one copy. `version` is version(data).
  const DiskFile& put(std::string_view path, std::int64_t mod, std::int64_t size,
                      std::string_view version, std::string_view data);
  bool erase(std::string_view path);
  // Removes every entry that `keep` rejects and returns their paths.
  std::vector<std::string> removeUnless(const std::function<bool(const DiskFile&)>& keep);
  void clear() {
    files_.clear();
    ++generation_;
  }
  // Moves on with every change of content (not with a status refresh), so
  // a message built from the cache can tell whether it still matches.
  std::uint64_t generation() const { return generation_; }

  std::size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }
  const_iterator begin() const { return files_.begin(); }
  const_iterator end() const { return files_.end(); }

 private:
  Set files_;
  std::uint64_t generation_ = 0;
};

}  // namespace kelvane::share
