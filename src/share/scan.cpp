#include "share/scan.h"

#include <algorithm>

#include "share/profiles.h"

namespace kelvane::share {

namespace {

class Walk {
 public:
  Walk(FileCache& files, std::int64_t staleBefore, std::string root)
      : files_(files), staleBefore_(staleBefore), abs_(std::move(root)) {
    while (abs_.size() > 1 && abs_.back() == platform::kPathSeparator) abs_.pop_back();
  }

  // rel_ and abs_ hold this folder's paths; each entry is appended and cut off again.
  void folder(int depth, const std::vector<platform::DirEntry>& entries) {
    const std::size_t relLen = rel_.size(), absLen = abs_.size();
    for (const auto& entry : entries) {
      if (relLen > 0) rel_.push_back('/');
      rel_ += entry.name;
      abs_.push_back(platform::kPathSeparator);
      abs_ += entry.name;
      if (entry.name.starts_with('.')) {
        if (!entry.isDir) removeIfStaleTemp(entry);
      } else if (entry.isDir) {
        if (depth < 2) {
          auto listing = platform::listDir(abs_, true);
          if (!listing) {
            unlisted_.push_back(rel_ + "/");
          } else {
            folder(depth + 1, *listing);
          }
        }
      } else if (validPath(rel_)) {
        profile(entry);
      }
      rel_.resize(relLen);
      abs_.resize(absLen);
    }
  }

  std::vector<std::string> finish() {
    if (seen_.size() != files_.size()) {
      std::sort(seen_.begin(), seen_.end());
      for (auto it = files_.begin(); it != files_.end();) {
        if (std::binary_search(seen_.begin(), seen_.end(), &it->second) ||
            underUnlisted(it->first)) {
          ++it;
          continue;
        }
        changed_.push_back(it->first);
        it = files_.erase(it);
      }
    }
    return std::move(changed_);
  }

 private:
  void removeIfStaleTemp(const platform::DirEntry& entry) {
    if (!entry.name.ends_with(".tmp")) return;
    if (entry.info && entry.info->modNanos < staleBefore_) (void)platform::removeFile(abs_);
  }

  void profile(const platform::DirEntry& entry) {
    const auto cached = files_.find(rel_);
    if (cached != files_.end()) seen_.push_back(&cached->second);
    if (!entry.info) return;
    const auto& info = entry.info;
    if (cached != files_.end() && cached->second.mod == info->modNanos &&
        cached->second.size == info->size) {
      return;
    }
    if (info->size > kMaxFileSize) return;
    auto bytes = platform::readFile(abs_);
    if (!bytes || static_cast<std::int64_t>(bytes->size()) > kMaxFileSize ||
        !validContent(*bytes)) {
      return;
    }
    std::string v = version(*bytes);
    if (cached != files_.end() && cached->second.v == v) {
      cached->second.mod = info->modNanos;
      cached->second.size = info->size;
      return;
    }
    if (cached != files_.end()) {
      cached->second = DiskFile{info->modNanos, info->size, std::move(v), std::move(*bytes)};
    } else {
      DiskFile& added = files_[rel_];
      added = DiskFile{info->modNanos, info->size, std::move(v), std::move(*bytes)};
      seen_.push_back(&added);
    }
    changed_.push_back(rel_);
  }

  bool underUnlisted(const std::string& path) const {
    for (const auto& prefix : unlisted_) {
      if (path.starts_with(prefix)) return true;
    }
    return false;
  }

  FileCache& files_;
  std::int64_t staleBefore_;
  // The current entry's paths, relative and on disk: one buffer each, grown
  // and cut back as the walk goes, instead of new strings per entry.
  std::string rel_;
  std::string abs_;
  std::vector<const DiskFile*> seen_;  // cache entries met on this walk
  std::vector<std::string> unlisted_;
  std::vector<std::string> changed_;
};

}  // namespace

platform::FileResult<std::vector<std::string>> scan(const std::string& root, FileCache& files,
                                                    std::chrono::system_clock::time_point now) {
  const auto staleBefore =
      std::chrono::duration_cast<std::chrono::nanoseconds>((now - kStaleTempAge).time_since_epoch())
          .count();
  Walk walk(files, staleBefore, root);
  auto listing = platform::listDir(root, true);
  if (!listing) {
    if (!listing.error().notExist) return std::unexpected(listing.error());
    listing.emplace();  // no profiles folder yet: an empty tree
  }
  walk.folder(0, *listing);
  return walk.finish();
}

}  // namespace kelvane::share
