#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/below_root.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kelvane::platform {

const char kPathSeparator = '/';

namespace {

// strerror is not thread-safe; the error category's message is.
std::string systemMessage(int code) {
  return std::system_category().message(code);
}

// Out of descriptors or memory: says nothing about the file.
bool isTransient(int code) {
  return code == EMFILE || code == ENFILE || code == ENOMEM;
}

FileError::Kind kindOf(int code) {
  if (code == ENOENT) return FileError::Kind::notExist;
  if (code == EEXIST) return FileError::Kind::alreadyExists;
  if (isTransient(code)) return FileError::Kind::transient;
  return FileError::Kind::other;
}

std::unexpected<FileError> failure(std::string_view op, const std::string& path, int code) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(systemMessage(code));
  return std::unexpected(FileError{.kind = kindOf(code), .text = std::move(text)});
}

struct Fd {
  int fd;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

FileInfo infoOf(const struct stat& st) {
  return FileInfo{S_ISDIR(st.st_mode),
                  static_cast<std::int64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                  static_cast<std::uint64_t>(st.st_dev),
                  static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_nlink)};
}

// The entries of an open folder stream, which this call closes.
FileResult<std::vector<DirEntry>> listOpen(DIR* dir, const std::string& path, bool withStatus) {
  std::vector<DirEntry> entries;
  errno = 0;
  // readdir is safe on a stream that no other thread uses.
  while (const dirent* e = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    bool isLink = e->d_type == DT_LNK;
    std::optional<FileInfo> info;
    // One status query serves both an unknown entry type and the status asked for.
    if (e->d_type == DT_UNKNOWN || (withStatus && !isDir)) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        info = infoOf(st);
        isLink = S_ISLNK(st.st_mode);
      }
      isDir = info && info->isDir;
      if (!withStatus || isDir) info.reset();
    }
    entries.push_back({std::string(name), isDir, info, isLink});
  }
  const int code = errno;
  ::closedir(dir);
  if (code != 0) return failure("readdirent", path, code);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// The whole content of the open file `fd` and its status; a folder, pipe,
// device or socket is refused without reading.
FileResult<std::string> readOpened(int fd, const std::string& path, struct stat& st) {
  if (::fstat(fd, &st) != 0) return failure("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    // A folder fails as reading it would; anything else gets words of its own.
    FileError refused = S_ISDIR(st.st_mode)
                            ? failure("read", path, EISDIR).error()
                            : FileError{.text = "open " + path + ": Not a regular file"};
    refused.kind = FileError::Kind::notRegular;
    return std::unexpected(std::move(refused));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return failure("open", path, errno);
  }
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // Read straight into the string once its size is known, else in chunks.
    const std::size_t room = out.capacity() - out.size();
    if (room >= sizeof buf) {
      const std::size_t old = out.size();
      out.resize(out.capacity());
      const ssize_t n = ::read(fd, out.data() + old, room);
      if (n < 0 && errno == EINTR) {
        out.resize(old);
        continue;
      }
      if (n < 0) return failure("read", path, errno);
      out.resize(old + static_cast<std::size_t>(n));
      if (n == 0) return out;
      continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("read", path, errno);
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

FileResult<FileInfo> statPath(const std::string& path, bool followLinks) {
  struct stat st {};
  const int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return failure(followLinks ? "stat" : "lstat", path, errno);
  return infoOf(st);
}

FileResult<std::vector<DirEntry>> listDir(const std::string& path, bool withStatus) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return failure("open", path, errno);
  return listOpen(dir, path, withStatus);
}

FileResult<std::string> readFile(const std::string& path) {
  // Without O_NONBLOCK, opening a named pipe waits for a writer; O_NOCTTY
  // keeps a terminal device from becoming ours. Only then can fstat tell
  // what was opened.
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) return failure("open", path, errno);
  struct stat st {};
  return readOpened(f.fd, path, st);
}

FileResult<void> appendFile(const std::string& path, std::string_view bytes) {
  Fd f{::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC,
              0600)};
  if (f.fd < 0) return failure("open", path, errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(f.fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("write", path, errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

FileResult<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return failure("remove", path, errno);
  return {};
}

FileResult<void> removeDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return failure("remove", path, errno);
  return {};
}

FileResult<void> makeDirs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return failure("mkdir", path, ENOTDIR);
  }
  const std::string parent = parentDir(path);
  if (!parent.empty() && parent != path) {
    if (auto ok = makeDirs(parent); !ok) return ok;
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return failure("mkdir", path, errno);
  return {};
}

FileResult<void> makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return {};
  const int code = errno;
  struct stat st {};
  if (code == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return failure("mkdir", path, code);
}

FileResult<void> renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int code = errno;
    std::string text = "rename " + from + " " + to + ": " + systemMessage(code);
    return std::unexpected(
        FileError{.kind = code == ENOENT ? FileError::Kind::notExist : FileError::Kind::other,
                  .text = std::move(text)});
  }
  return {};
}

FileResult<void> syncDir(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (f.fd < 0) return failure("open", path, errno);
  if (::fsync(f.fd) != 0) return failure("sync", path, errno);
  return {};
}

FileResult<NewFile> NewFile::create(const std::string& path, Readable readable) {
  const mode_t mode = readable == Readable::byAll ? 0644 : 0600;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return failure("open", path, errno);
  return NewFile(fd, path);
}

NewFile::NewFile(NewFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

NewFile::~NewFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

FileResult<void> NewFile::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("write", path_, errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

FileResult<void> NewFile::sync() {
  if (::fdatasync(static_cast<int>(handle_)) != 0) return failure("sync", path_, errno);
  return {};
}

FileResult<void> NewFile::close() {
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::close(fd) != 0) return failure("close", path_, errno);
  return {};
}

std::string parentDir(const std::string& path) {
  return paths::parentDir(paths::Grammar::posix, path);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  return paths::joinPath(paths::Grammar::posix, dir, name);
}

std::string baseName(std::string_view path) {
  return paths::baseName(paths::Grammar::posix, path);
}

std::string cleanPath(std::string_view path) {
  return paths::cleanPath(paths::Grammar::posix, path);
}

// Below a root. Each folder below the root is opened by its name in the
// folder above with O_NOFOLLOW, and every later call names a single
// component relative to such a descriptor: a link swapped in anywhere
// below the root at any moment is met as a link, never followed.
namespace {

constexpr int kTempNameAttempts = 10'000;

std::unexpected<FileError> linkFailure(std::string_view op, const std::string& path) {
  auto error = failure(op, path, ELOOP).error();
  error.kind = FileError::Kind::link;
  return std::unexpected(std::move(error));
}

bool isLinkAt(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens one component of the folder `dir` without following a link; a link
// gives ELOOP, whatever the flags make of it otherwise.
int openComponent(int dir, const std::string& name, int flags) {
  const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && (errno == ENOTDIR || errno == ELOOP)) {
    const int code = errno;
    errno = isLinkAt(dir, name.c_str()) ? ELOOP : code;
  }
  return fd;
}

// The root, links followed; made first when `create` is set.
FileResult<Fd> openRoot(const std::string& root, const std::string& target, bool create) {
  Fd fd{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (fd.fd < 0 && errno == ENOENT && create) {
    if (auto made = makeDirs(root); !made) return std::unexpected(made.error());
    fd.fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd.fd < 0) return failure("open", target, errno);
  return fd;
}

// The folder of the first `count` components below the open root; missing
// folders are made when `create` is set. Errors name `target`, the path the
// caller works on, except that a failed mkdir names its folder.
FileResult<Fd> openFolder(int root, const std::string& rootPath,
                          const std::vector<std::string>& parts, std::size_t count,
                          const std::string& target, bool create) {
  if (count == 0) {
    Fd dup{::fcntl(root, F_DUPFD_CLOEXEC, 0)};
    if (dup.fd < 0) return failure("open", target, errno);
    return dup;
  }
  // One call for the whole path where the kernel has openat2 (Linux 5.6).
  std::string joined = parts[0];
  for (std::size_t i = 1; i < count; ++i) joined.append("/").append(parts[i]);
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  Fd whole{static_cast<int>(::syscall(SYS_openat2, root, joined.c_str(), &how, sizeof how))};
  if (whole.fd >= 0) return whole;
  const int code = errno;
  if (code == ELOOP) return linkFailure("open", target);
  // A kernel or sandbox without openat2 refuses it; a missing folder may
  // need making; a link as the last folder may show as "not a folder": all
  // go component by component, which tells.
  if (code != ENOSYS && code != EPERM && code != E2BIG && code != ENOTDIR &&
      !(code == ENOENT && create)) {
    return failure("open", target, code);
  }
  Fd cur{::fcntl(root, F_DUPFD_CLOEXEC, 0)};
  if (cur.fd < 0) return failure("open", target, errno);
  for (std::size_t i = 0; i < count; ++i) {
    Fd next{openComponent(cur.fd, parts[i], O_RDONLY | O_DIRECTORY)};
    if (next.fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
        return failure("mkdir", pathBelow(rootPath, parts, i + 1), errno);
      }
      next.fd = openComponent(cur.fd, parts[i], O_RDONLY | O_DIRECTORY);
    }
    if (next.fd < 0) {
      if (errno == ELOOP) return linkFailure("open", target);
      return failure("open", target, errno);
    }
    std::swap(cur.fd, next.fd);
  }
  return cur;
}

// The file's folder, open, with the file's name in it.
struct Place {
  Fd dir;
  std::string name;
  std::string path;  // root joined with the relative path
};

FileResult<Place> placeOf(const std::string& root, std::string_view rel, bool create) {
  const auto parts = componentsOf(rel);
  const std::string path =
      parts.empty() ? joinPath(root, std::string(rel)) : pathBelow(root, parts, parts.size());
  if (parts.empty()) return failure("open", path, EINVAL);
  auto rootFd = openRoot(root, path, create);
  if (!rootFd) return std::unexpected(rootFd.error());
  auto dir = openFolder(rootFd->fd, root, parts, parts.size() - 1, path, create);
  if (!dir) return std::unexpected(dir.error());
  return Place{std::move(*dir), parts.back(), path};
}

FileResult<ReadBelow> readAt(int dir, const std::string& name, const std::string& path) {
  Fd f{openComponent(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) {
    if (errno == ELOOP) return linkFailure("open", path);
    return failure("open", path, errno);
  }
  struct stat st {};
  auto bytes = readOpened(f.fd, path, st);
  if (!bytes) return std::unexpected(bytes.error());
  return ReadBelow{std::move(*bytes), infoOf(st)};
}

// The file `name` in `dir` is still the expected one: its status and, when
// asked, its content, both from the one open file. Anything that cannot
// show it (gone, unreadable, a link, another kind of file) counts as changed.
FileResult<void> stillExpected(int dir, const std::string& name, const std::string& path,
                               const Expected& expected) {
  // Callers ask only when a file is expected; any other file there differs.
  if (!expected.file) return changedFailure(path);
  Fd f{openComponent(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return changedFailure(path);
    return failure("open", path, errno);
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return failure("stat", path, errno);
  const FileInfo now = infoOf(st);
  const FileInfo& was = *expected.file;
  if (!S_ISREG(st.st_mode) || now.device != was.device || now.fileId != was.fileId ||
      now.size != was.size || now.modNanos != was.modNanos) {
    return changedFailure(path);
  }
  if (expected.sameContent) {
    auto bytes = readOpened(f.fd, path, st);
    if (!bytes || !expected.sameContent(*bytes)) return changedFailure(path);
  }
  return {};
}

bool renameUnsupported(int code) {
  return code == EINVAL || code == ENOSYS;
}

std::string tempName(const std::string& name, std::mt19937& rng) {
  return "." + name + "." + std::to_string(rng()) + ".tmp";
}

}  // namespace

FileResult<ReadBelow> readBelow(const std::string& root, std::string_view rel) {
  auto place = placeOf(root, rel, false);
  if (!place) return std::unexpected(place.error());
  return readAt(place->dir.fd, place->name, place->path);
}

FileResult<FileInfo> statBelow(const std::string& root, std::string_view rel) {
  auto place = placeOf(root, rel, false);
  if (!place) return std::unexpected(place.error());
  struct stat st {};
  if (::fstatat(place->dir.fd, place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return failure("lstat", place->path, errno);
  }
  if (S_ISLNK(st.st_mode)) return linkFailure("lstat", place->path);
  return infoOf(st);
}

FileResult<std::vector<DirEntry>> listBelow(const std::string& root, std::string_view rel,
                                            bool withStatus) {
  const auto parts = rel.empty() ? std::vector<std::string>{} : componentsOf(rel);
  const std::string path = pathBelow(root, parts, parts.size());
  if (!rel.empty() && parts.empty())
    return failure("open", joinPath(root, std::string(rel)), EINVAL);
  auto rootFd = openRoot(root, path, false);
  if (!rootFd) return std::unexpected(rootFd.error());
  auto dir = openFolder(rootFd->fd, root, parts, parts.size(), path, false);
  if (!dir) return std::unexpected(dir.error());
  DIR* stream = ::fdopendir(dir->fd);
  if (stream == nullptr) return failure("open", path, errno);
  dir->fd = -1;  // the stream owns it now
  return listOpen(stream, path, withStatus);
}

FileResult<FileInfo> replaceBelow(const std::string& root, std::string_view rel,
                                  std::string_view bytes, const Expected& expected, bool flush,
                                  const Attempts& attempts) {
  auto place = placeOf(root, rel, true);
  if (!place) return std::unexpected(place.error());
  const int dir = place->dir.fd;
  const std::string folder = parentDir(place->path);
  const auto after = [&](Step step) {
    if (expected.afterStep) expected.afterStep(step);
  };

  std::random_device seed;
  std::mt19937 rng(seed());
  std::string temp;
  Fd file;
  for (int attempt = 0; attempt < kTempNameAttempts && file.fd < 0; ++attempt) {
    temp = tempName(place->name, rng);
    file.fd =
        ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file.fd < 0 && errno != EEXIST) return failure("open", joinPath(folder, temp), errno);
  }
  if (file.fd < 0) {
    return std::unexpected(FileError{
        .kind = FileError::Kind::alreadyExists,
        .text = "createtemp " + joinPath(folder, "." + place->name + ".*.tmp") + ": file exists"});
  }
  const std::string tempPath = joinPath(folder, temp);
  FileResult<void> result;
  for (std::string_view rest = bytes; result && !rest.empty();) {
    const ssize_t n = ::write(file.fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = failure("write", tempPath, errno);
    } else {
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Flushed before the rename: after a power cut the file holds either the
  // old or the new content, never an empty one.
  if (result && flush && ::fdatasync(file.fd) != 0) result = failure("sync", tempPath, errno);
  // The status of our bytes, from our own file: the rename keeps inode and
  // time, while the path may hold another program's save by the time we look.
  struct stat written {};
  if (result && ::fstat(file.fd, &written) != 0) result = failure("stat", tempPath, errno);
  if (::close(std::exchange(file.fd, -1)) != 0 && result)
    result = failure("close", tempPath, errno);

  // Set when the file at the temporary name is another program's save that
  // could not be put back: it must not be removed with ours.
  bool keepTemp = false;
  const auto renameFailure = [&](int code) {
    return std::unexpected(
        FileError{.kind = code == EEXIST ? FileError::Kind::other : kindOf(code),
                  .text = "rename " + tempPath + " " + place->path + ": " + systemMessage(code)});
  };
  const auto once = [&]() -> FileResult<void> {
    if (expected.beforeChange) expected.beforeChange();
    const char* from = temp.c_str();
    const char* to = place->name.c_str();
    if (!expected.file) {
      // A create: a file made meanwhile by anyone is never replaced.
      if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) {
        after(Step::swapped);
        return {};
      }
      if (errno == EEXIST) return changedFailure(place->path);
      if (!renameUnsupported(errno)) return renameFailure(errno);
      struct stat st {};
      if (::fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return changedFailure(place->path);
      if (::renameat(dir, from, dir, to) != 0) return renameFailure(errno);
      after(Step::swapped);
      return {};
    }
    // The new file goes in and the old one comes out in one step, so the
    // old one can be checked with nothing left to change it underneath.
    if (::renameat2(dir, from, dir, to, RENAME_EXCHANGE) == 0) {
      after(Step::swapped);
      auto same = stillExpected(dir, temp, place->path, expected);
      if (same) {
        after(Step::checked);
        (void)::unlinkat(dir, from, 0);
        after(Step::removed);
        return {};
      }
      if (::renameat2(dir, from, dir, to, RENAME_EXCHANGE) != 0 &&
          ::renameat(dir, from, dir, to) != 0) {
        keepTemp = true;
      }
      after(Step::putBack);
      return same;
    }
    if (errno == ENOENT) return changedFailure(place->path);
    if (!renameUnsupported(errno)) return renameFailure(errno);
    // No exchange on this file system: checked, then renamed.
    if (auto same = stillExpected(dir, place->name, place->path, expected); !same) return same;
    after(Step::checked);
    if (::renameat(dir, from, dir, to) != 0) return renameFailure(errno);
    after(Step::swapped);
    return {};
  };
  if (result) result = attempts ? attempts(once) : once();
  if (!result) {
    if (!keepTemp) (void)::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(result.error());
  }
  if (flush && ::fsync(dir) != 0) return failure("sync", folder, errno);
  return infoOf(written);
}

FileResult<void> removeBelow(const std::string& root, std::string_view rel,
                             const Expected& expected, const Attempts& attempts) {
  auto place = placeOf(root, rel, false);
  if (!place) return std::unexpected(place.error());
  const int dir = place->dir.fd;
  const char* name = place->name.c_str();
  const auto after = [&](Step step) {
    if (expected.afterStep) expected.afterStep(step);
  };
  std::random_device seed;
  std::mt19937 rng(seed());
  // Moves without replacing; false with errno set on failure.
  const auto moveNew = [&](const char* from, const char* to) {
    if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return true;
    if (!renameUnsupported(errno)) return false;
    struct stat st {};
    if (::fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return false;
    }
    return ::renameat(dir, from, dir, to) == 0;
  };
  const auto once = [&]() -> FileResult<void> {
    if (expected.beforeChange) expected.beforeChange();
    if (!expected.file) {
      if (::unlinkat(dir, name, 0) != 0) return failure("remove", place->path, errno);
      return {};
    }
    // POSIX has no removal on a condition: the file is moved aside first,
    // where only we look, and checked there.
    std::string aside;
    for (int attempt = 0; attempt < kTempNameAttempts && aside.empty(); ++attempt) {
      std::string candidate = tempName(place->name, rng);
      if (moveNew(name, candidate.c_str())) {
        aside = std::move(candidate);
      } else if (errno == ENOENT) {
        return failure("remove", place->path, ENOENT);  // gone already: what it was for
      } else if (errno != EEXIST) {
        return failure("remove", place->path, errno);
      }
    }
    if (aside.empty()) return failure("remove", place->path, EEXIST);
    after(Step::setAside);
    auto same = stillExpected(dir, aside, place->path, expected);
    if (same) {
      after(Step::checked);
      if (::unlinkat(dir, aside.c_str(), 0) == 0) {
        after(Step::removed);
        return {};
      }
      same = failure("remove", place->path, errno);
    }
    // Back where it was; when a new save holds the name by then, ours stays
    // aside rather than replace it.
    (void)moveNew(aside.c_str(), name);
    after(Step::putBack);
    return same;
  };
  return attempts ? attempts(once) : once();
}

void pruneBelow(const std::string& root, std::string_view rel) {
  const auto parts = componentsOf(rel);
  if (parts.empty()) return;
  auto rootFd = openRoot(root, root, false);
  if (!rootFd) return;
  std::vector<Fd> dirs;
  dirs.push_back(std::move(*rootFd));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next{openComponent(dirs.back().fd, parts[i], O_RDONLY | O_DIRECTORY)};
    if (next.fd < 0) return;
    dirs.push_back(std::move(next));
  }
  // A link is no folder: AT_REMOVEDIR refuses it.
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (::unlinkat(dirs[i].fd, parts[i].c_str(), AT_REMOVEDIR) != 0) return;
  }
}

}  // namespace kelvane::platform
