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

  PathList finish() {
    if (seen_.size() != files_.size()) {
      std::sort(seen_.begin(), seen_.end());
      auto removed = files_.removeUnless([this](const DiskFile& file) {
        return std::binary_search(seen_.begin(), seen_.end(), &file) || underUnlisted(file.path());
      });
      for (const auto& path : removed) changed_.add(path);
    }
    return std::move(changed_);
  }

 private:
  void removeIfStaleTemp(const platform::DirEntry& entry) {
    if (!entry.name.ends_with(".tmp")) return;
    if (entry.info && entry.info->modNanos < staleBefore_) (void)platform::removeFile(abs_);
  }

  void profile(const platform::DirEntry& entry) {
    const DiskFile* kept = update(entry);
    if (kept != nullptr) seen_.push_back(kept);
  }

  // Brings the cache entry of the current profile up to date; returns the
  // entry it now has, if any.
  const DiskFile* update(const platform::DirEntry& entry) {
    DiskFile* cached = files_.find(rel_);
    if (!entry.info) return cached;
    const auto& info = entry.info;
    if (cached != nullptr && cached->mod == info->modNanos && cached->size == info->size) {
      return cached;
    }
    if (info->size > kMaxFileSize) return cached;
    auto bytes = platform::readFile(abs_);
    // A pipe or device in a profile's place is no profile, whatever was there before.
    if (!bytes && bytes.error().notRegular) return nullptr;
    if (!bytes || static_cast<std::int64_t>(bytes->size()) > kMaxFileSize ||
        !validContent(*bytes)) {
      return cached;
    }
    const std::string v = version(*bytes);
    if (cached != nullptr && cached->v() == v) {
      cached->mod = info->modNanos;
      cached->size = info->size;
      return cached;
    }
    changed_.add(rel_);
    return &files_.put(rel_, info->modNanos, info->size, v, *bytes);
  }

  bool underUnlisted(std::string_view path) const {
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
  PathList changed_;
};

}  // namespace

platform::FileResult<PathList> scan(const std::string& root, FileCache& files,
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
