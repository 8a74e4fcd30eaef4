#include "share/scan.h"

#include <algorithm>

#include "share/profiles.h"

namespace kelvane::share {

namespace {

using FileErrorKind = platform::FileError::Kind;

std::int64_t staleBefore(std::chrono::system_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             (now - kStaleTempAge).time_since_epoch())
      .count();
}

class Walk {
 public:
  Walk(FileCache& files, std::int64_t staleBefore, std::string root,
       std::vector<std::string>* linked)
      : files_(files), staleBefore_(staleBefore), root_(std::move(root)), linked_(linked) {}

  // rel_ holds this folder's path; each entry is appended and cut off again.
  // Everything below the root is reached through calls that refuse links:
  // a link (to a file or a folder, inside the root or out) is no profile
  // and no group folder, also when it is swapped in during the walk.
  void folder(int depth, const std::vector<platform::DirEntry>& entries) {
    const std::size_t relLen = rel_.size();
    for (const auto& entry : entries) {
      if (entry.isLink) continue;
      if (relLen > 0) rel_.push_back('/');
      rel_ += entry.name;
      if (entry.name.starts_with('.')) {
        if (!entry.isDir) removeIfStaleTemp(entry);
      } else if (entry.isDir) {
        if (depth < kFolderLevels) {
          auto listing = platform::listBelow(root_, rel_, true);
          if (listing) {
            folder(depth + 1, *listing);
          } else if (!listing.error().is(FileErrorKind::link)) {
            unlisted_.push_back(rel_ + "/");
          }
        }
      } else if (validPath(rel_)) {
        profile(entry);
      }
      rel_.resize(relLen);
    }
  }

  // Walks the subtree of `rel` (a folder below the root, `levels` deep)
  // alone. A folder that is gone, or is a link, has no profiles; one that
  // cannot be listed keeps them.
  platform::FileResult<void> subtree(const std::string& rel, int levels) {
    auto listing = platform::listBelow(root_, rel, true);
    walked_.push_back(rel + "/");
    if (!listing) {
      const auto& error = listing.error();
      if (error.is(FileErrorKind::transient)) return std::unexpected(error);
      if (!error.is(FileErrorKind::notExist) && !error.is(FileErrorKind::link))
        unlisted_.push_back(rel + "/");
      return {};
    }
    rel_ = rel;
    folder(levels, *listing);
    return {};
  }

  PathList finish() {
    if (!walked_.empty() || seen_.size() != files_.size()) {
      std::sort(seen_.begin(), seen_.end());
      auto removed = files_.removeUnless([this](const DiskFile& file) {
        return !walked(file.path()) || std::binary_search(seen_.begin(), seen_.end(), &file) ||
               underUnlisted(file.path());
      });
      for (const auto& path : removed) changed_.add(path);
    }
    return std::move(changed_);
  }

 private:
  void removeIfStaleTemp(const platform::DirEntry& entry) {
    if (!entry.name.ends_with(".tmp")) return;
    if (entry.info && entry.info->modNanos < staleBefore_) {
      (void)platform::removeBelow(root_, rel_, {}, {});
    }
  }

  void profile(const platform::DirEntry& entry) {
    if (linked_ != nullptr && entry.info && entry.info->links > 1) linked_->push_back(rel_);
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
    auto read = platform::readBelow(root_, rel_);
    // A pipe, device or link in a profile's place is no profile, whatever
    // was there before. Any other failure, a passing lack of descriptors or
    // memory included, keeps what was cached.
    if (!read &&
        (read.error().is(FileErrorKind::notRegular) || read.error().is(FileErrorKind::link)))
      return nullptr;
    if (!read || static_cast<std::int64_t>(read->bytes.size()) > kMaxFileSize ||
        !validContent(read->bytes)) {
      return cached;
    }
    const std::string& bytes = read->bytes;
    const std::string v = version(bytes);
    if (cached != nullptr && cached->v() == v) {
      cached->mod = info->modNanos;
      cached->size = info->size;
      return cached;
    }
    changed_.add(rel_);
    return &files_.put(rel_, info->modNanos, info->size, v, bytes);
  }

  bool walked(std::string_view path) const {
    if (walked_.empty()) return true;  // the whole tree
    return std::any_of(walked_.begin(), walked_.end(),
                       [&](const std::string& prefix) { return path.starts_with(prefix); });
  }

  bool underUnlisted(std::string_view path) const {
    for (const auto& prefix : unlisted_) {
      if (path.starts_with(prefix)) return true;
    }
    return false;
  }

  FileCache& files_;
  std::int64_t staleBefore_;
  std::string root_;
  std::vector<std::string>* linked_;
  // The current entry's path: one buffer, grown and cut back as the walk
  // goes, instead of new strings per entry.
  std::string rel_;
  std::vector<const DiskFile*> seen_;  // cache entries met on this walk
  std::vector<std::string> unlisted_;
  std::vector<std::string> walked_;  // the subtrees walked; none: the whole tree
  PathList changed_;
};

}  // namespace

platform::FileResult<PathList> scan(const std::string& root, FileCache& files,
                                    std::chrono::system_clock::time_point now,
                                    std::vector<std::string>* linked) {
  Walk walk(files, staleBefore(now), root, linked);
  auto listing = platform::listDir(root, true);
  if (!listing) {
    // Anything but a missing root, a passing lack of descriptors or memory
    // (`transient`) included, is an error: never an empty tree.
    if (!listing.error().is(FileErrorKind::notExist) ||
        listing.error().is(FileErrorKind::transient)) {
      return std::unexpected(listing.error());
    }
    listing.emplace();  // no profiles folder yet: an empty tree
  }
  walk.folder(0, *listing);
  return walk.finish();
}

platform::FileResult<PathList> scan(const std::string& root, FileCache& files,
                                    std::chrono::system_clock::time_point now,
                                    std::vector<std::string> folders,
                                    std::vector<std::string>* linked) {
  std::sort(folders.begin(), folders.end());
  // A folder below another one listed is walked with it.
  const auto below = [](const std::string& outer, const std::string& inner) {
    return inner.starts_with(outer) && inner.size() > outer.size() && inner[outer.size()] == '/';
  };
  folders.erase(std::unique(folders.begin(), folders.end(),
                            [&](const auto& a, const auto& b) { return a == b || below(a, b); }),
                folders.end());
  if (!folders.empty() && folders.front().empty()) return scan(root, files, now, linked);
  // Deeper than profiles go, or hidden: never walked in a whole walk either.
  std::erase_if(folders, [](const std::string& folder) {
    return std::count(folder.begin(), folder.end(), '/') >= kFolderLevels ||
           folder.starts_with('.') || folder.find("/.") != std::string::npos;
  });
  if (folders.empty()) return PathList{};
  Walk walk(files, staleBefore(now), root, linked);
  for (const auto& folder : folders) {
    const auto levels = 1 + std::count(folder.begin(), folder.end(), '/');
    auto walked = walk.subtree(folder, static_cast<int>(levels));
    if (!walked) return std::unexpected(walked.error());
  }
  return walk.finish();
}

}  // namespace kelvane::share
