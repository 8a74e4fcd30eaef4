#include "share/scan.h"

#include <algorithm>
#include <unordered_set>

#include "share/profiles.h"

namespace kelvane::share {

namespace {

class Walk {
 public:
  Walk(FileCache& files, std::int64_t staleBefore) : files_(files), staleBefore_(staleBefore) {}

  void folder(const std::string& rel, const std::string& abs,
              const std::vector<platform::DirEntry>& entries) {
    for (const auto& entry : entries) {
      const std::string childRel = rel.empty() ? entry.name : rel + "/" + entry.name;
      const std::string childAbs = platform::joinPath(abs, entry.name);
      if (entry.name.starts_with('.')) {
        if (!entry.isDir) removeIfStaleTemp(entry.name, childAbs);
        continue;
      }
      if (entry.isDir) {
        if (std::count(childRel.begin(), childRel.end(), '/') > 1) continue;
        auto listing = platform::listDir(childAbs);
        if (!listing) {
          unlisted_.push_back(childRel + "/");
          continue;
        }
        folder(childRel, childAbs, *listing);
        continue;
      }
      if (validPath(childRel)) profile(childRel, childAbs);
    }
  }

  std::vector<std::string> finish() {
    for (auto it = files_.begin(); it != files_.end();) {
      if (seen_.contains(it->first) || underUnlisted(it->first)) {
        ++it;
        continue;
      }
      changed_.push_back(it->first);
      it = files_.erase(it);
    }
    return std::move(changed_);
  }

 private:
  void removeIfStaleTemp(const std::string& name, const std::string& abs) {
    if (!name.ends_with(".tmp")) return;
    const auto info = platform::statPath(abs, false);
    if (info && info->modNanos < staleBefore_) (void)platform::removeFile(abs);
  }

  void profile(const std::string& rel, const std::string& abs) {
    seen_.insert(rel);
    const auto info = platform::statPath(abs, false);
    if (!info) return;
    const auto cached = files_.find(rel);
    if (cached != files_.end() && cached->second.mod == info->modNanos &&
        cached->second.size == info->size) {
      return;
    }
    if (info->size > kMaxFileSize) return;
    auto bytes = platform::readFile(abs);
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
    files_[rel] = DiskFile{info->modNanos, info->size, std::move(v), std::move(*bytes)};
    changed_.push_back(rel);
  }

  bool underUnlisted(const std::string& path) const {
    for (const auto& prefix : unlisted_) {
      if (path.starts_with(prefix)) return true;
    }
    return false;
  }

  FileCache& files_;
  std::int64_t staleBefore_;
  std::unordered_set<std::string> seen_;
  std::vector<std::string> unlisted_;
  std::vector<std::string> changed_;
};

}  // namespace

platform::FileResult<std::vector<std::string>> scan(const std::string& root, FileCache& files,
                                                    std::chrono::system_clock::time_point now) {
  const auto staleBefore =
      std::chrono::duration_cast<std::chrono::nanoseconds>((now - kStaleTempAge).time_since_epoch())
          .count();
  Walk walk(files, staleBefore);
  auto listing = platform::listDir(root);
  if (!listing) {
    if (!listing.error().notExist) return std::unexpected(listing.error());
    listing.emplace();  // no profiles folder yet: an empty tree
  }
  walk.folder("", root, *listing);
  return walk.finish();
}

}  // namespace kelvane::share
