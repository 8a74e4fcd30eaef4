// inotify: one watch per folder of the tree, added and removed as folders
// come and go, and one on the folder above the root for the root itself.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/folder_watch.h"

namespace kelvane::platform {

namespace {

// What happens to a folder's own entries, and to the folder itself.
constexpr std::uint32_t kTreeMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                    IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                    IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// Above the root only its coming and going matter.
constexpr std::uint32_t kParentMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// File systems whose every change passes through this kernel, and so is
// reported. Network and FUSE file systems are missing on purpose: another
// machine's changes to them raise no event here.
bool localFileSystem(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  switch (static_cast<std::uint64_t>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x52654973:  // reiserfs
    case 0x3153464A:  // jfs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
    case 0x794C7630:  // overlayfs (changes through the overlay)
      return true;
    default:
      return false;
  }
}

bool hidden(std::string_view name) {
  return name.starts_with('.');
}

class InotifyWatch final : public FolderWatch {
 public:
  InotifyWatch(int inotify, int wakeFd, std::string root, const FolderWatchOptions& options)
      : fd_(inotify), wakeFd_(wakeFd), root_(std::move(root)), options_(options) {}
  ~InotifyWatch() override {
    ::close(fd_);
    ::close(wakeFd_);
  }

  std::expected<void, std::string> start(const std::string& parent) {
    if (!parent.empty()) {
      const int wd = ::inotify_add_watch(fd_, parent.c_str(), kParentMask);
      if (wd < 0) return std::unexpected(failure("inotify_add_watch " + parent));
      parentWd_ = wd;
      rootName_ = root_.substr(root_.find_last_of('/') + 1);
    }
    auto added = addTree(root_, 0);
    if (!added) return added;
    if (parent.empty() && nodes_.empty()) {
      return std::unexpected("inotify_add_watch " + root_ + ": " +
                             std::system_category().message(ENOENT));
    }
    return {};
  }

  std::expected<News, std::string> wait(std::chrono::steady_clock::time_point until) override {
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{wakeFd_, POLLIN, 0}};
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      const int timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
      const int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready < 0 && errno != EINTR) return std::unexpected(failure("poll"));
      bool changed = false;
      if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
        auto read = readEvents();
        if (!read) return std::unexpected(read.error());
        changed = *read;
      }
      if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!::read(wakeFd_, &count, sizeof count);
        return changed ? News::changed : News::none;
      }
      if (changed) return News::changed;
      if (std::chrono::steady_clock::now() >= until) return News::none;
    }
  }

  void wake() override {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }

  bool complete() const override { return remote_ == 0; }

  std::vector<std::string> takeChanged() override { return std::exchange(changed_, {}); }

 private:
  struct Node {
    std::string path;
    int level = 0;
    bool local = true;
  };

  static std::string failure(const std::string& what) {
    if (errno == ENOSPC) return what + ": no more inotify watches (fs.inotify.max_user_watches)";
    return what + ": " + std::system_category().message(errno);
  }

  // Watches `path` and the folders below it down to the depth. Watching
  // before listing leaves no gap: a folder made after the listing is
  // reported by the new watch.
  std::expected<void, std::string> addTree(const std::string& path, int level) {
    const std::size_t watches = nodes_.size() + (parentWd_ >= 0 ? 1 : 0);
    if (options_.maxWatches != 0 && watches >= options_.maxWatches) {
      errno = ENOSPC;
      return std::unexpected(failure("inotify_add_watch " + path));
    }
    // The root is read through links, as the program reads it; below it
    // a link is no folder of profiles.
    const std::uint32_t mask = level == 0 ? kTreeMask & ~std::uint32_t{IN_DONT_FOLLOW} : kTreeMask;
    const int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
    if (wd < 0) {
      // Gone already (its parent's event tells), or not readable, in which
      // case the scan cannot list it either; a change of its permissions is
      // reported on its parent. A root that is there but cannot be watched
      // leaves the watch blind.
      if (errno == ENOENT) return {};
      if (level > 0 && (errno == ENOTDIR || errno == EACCES)) return {};
      return std::unexpected(failure("inotify_add_watch " + path));
    }
    const bool local = localFileSystem(path);
    if (auto old = nodes_.find(wd); old != nodes_.end()) {
      if (!old->second.local) --remote_;
    }
    nodes_[wd] = Node{path, level, local};
    if (!local) ++remote_;
    if (level >= options_.depth) return {};
    auto entries = listDir(path);
    if (!entries) return {};  // gone, or unreadable: as above
    for (const auto& e : *entries) {
      if (!e.isDir || hidden(e.name)) continue;
      auto added = addTree(joinPath(path, e.name), level + 1);
      if (!added) return added;
    }
    return {};
  }

  void removeTree(const std::string& path) {
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      const std::string& p = it->second.path;
      if (p == path || (p.starts_with(path) && p.size() > path.size() && p[path.size()] == '/')) {
        ::inotify_rm_watch(fd_, it->first);
        if (!it->second.local) --remote_;
        it = nodes_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::expected<bool, std::string> readEvents() {
    alignas(inotify_event) std::array<char, std::size_t{64} * 1024> buf;
    bool changed = false;
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return changed;
        return std::unexpected(failure("read inotify"));
      }
      for (ssize_t at = 0; at < n;) {
        inotify_event ev{};
        std::memcpy(&ev, buf.data() + at, sizeof ev);
        const std::string_view name =
            ev.len > 0 ? std::string_view(buf.data() + at + sizeof ev) : std::string_view();
        at += static_cast<ssize_t>(sizeof ev + ev.len);
        auto handled = handle(ev, name);
        if (!handled) return std::unexpected(handled.error());
        changed = changed || *handled;
      }
    }
  }

  std::expected<bool, std::string> handle(const inotify_event& ev, std::string_view name) {
    if ((ev.mask & IN_Q_OVERFLOW) != 0) {
      return std::unexpected("inotify: the queue of change events overflowed");
    }
    if (ev.wd == parentWd_) {
      if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
        return std::unexpected("the shared folder was moved or removed");
      }
      if (name != rootName_) return false;
      noteChanged(root_);
      removeTree(root_);
      if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        auto added = addTree(root_, 0);
        if (!added) return std::unexpected(added.error());
      }
      return true;
    }
    const auto it = nodes_.find(ev.wd);
    if (it == nodes_.end()) return false;  // a watch removed already
    const Node node = it->second;
    // A folder gone, moved or no longer watched notes nothing itself: the
    // event on the folder above names it, and the walk of that one finds
    // out.
    if ((ev.mask & IN_IGNORED) != 0) {
      if (!node.local) --remote_;
      nodes_.erase(it);
      return true;
    }
    if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
      // Below the root, the parent's event says where the folder went.
      if (node.level == 0 && parentWd_ < 0) {
        return std::unexpected("the profiles folder was moved or removed");
      }
      return true;
    }
    // Hidden files are never profiles, and hidden folders never entered:
    // the share's own temporary files make no refresh.
    if (name.empty() || hidden(name)) return false;
    noteChanged(node.path);
    if ((ev.mask & IN_ISDIR) != 0 && node.level < options_.depth) {
      const std::string path = joinPath(node.path, std::string(name));
      if ((ev.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) removeTree(path);
      if ((ev.mask & (IN_CREATE | IN_MOVED_TO | IN_ATTRIB)) != 0) {
        auto added = addTree(path, node.level + 1);
        if (!added) return std::unexpected(added.error());
      }
    }
    return true;
  }

  // `folder` is a watched path: the root or below it.
  void noteChanged(const std::string& folder) {
    std::string rel = folder.size() > root_.size() ? folder.substr(root_.size() + 1) : "";
    if (std::find(changed_.begin(), changed_.end(), rel) == changed_.end()) {
      changed_.push_back(std::move(rel));
    }
  }

  const int fd_;
  const int wakeFd_;
  const std::string root_;
  const FolderWatchOptions options_;
  int parentWd_ = -1;
  std::string rootName_;
  std::unordered_map<int, Node> nodes_;
  std::size_t remote_ = 0;
  std::vector<std::string> changed_;
};

}  // namespace

std::expected<std::unique_ptr<FolderWatch>, std::string> FolderWatch::open(
    const std::string& parent, const std::string& root, const FolderWatchOptions& options) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0)
    return std::unexpected(std::string("inotify_init1: ") + std::system_category().message(errno));
  const int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    const std::string why = std::string("eventfd: ") + std::system_category().message(errno);
    ::close(fd);
    return std::unexpected(why);
  }
  // Reports name folders by what follows the root and a separator.
  const auto trimmed = [](std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
  };
  auto watch = std::make_unique<InotifyWatch>(fd, wakeFd, trimmed(root), options);
  auto started = watch->start(trimmed(parent) == trimmed(root) ? std::string() : trimmed(parent));
  if (!started) return std::unexpected(started.error());
  return watch;
}

}  // namespace kelvane::platform
