#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/files.h"

namespace kelvane::platform {

const char kPathSeparator = '/';

namespace {

// strerror is not thread-safe; the error category's message is.
std::string systemMessage(int code) {
  return std::system_category().message(code);
}

std::unexpected<FileError> failure(std::string_view op, const std::string& path, int code) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(systemMessage(code));
  return std::unexpected(FileError{code == ENOENT, code == EEXIST, std::move(text)});
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

FileInfo infoOf(const struct stat& st) {
  return FileInfo{
      S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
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
  std::vector<DirEntry> entries;
  errno = 0;
  // readdir is safe on a stream that no other thread uses.
  while (const dirent* e = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    std::optional<FileInfo> info;
    // One status query serves both an unknown entry type and the status asked for.
    if (e->d_type == DT_UNKNOWN || (withStatus && !isDir)) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) info = infoOf(st);
      isDir = info && info->isDir;
      if (!withStatus || isDir) info.reset();
    }
    entries.push_back({std::string(name), isDir, info});
  }
  const int code = errno;
  ::closedir(dir);
  if (code != 0) return failure("readdirent", path, code);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

FileResult<std::string> readFile(const std::string& path) {
  // Without O_NONBLOCK, opening a named pipe waits for a writer; O_NOCTTY
  // keeps a terminal device from becoming ours. Only then can fstat tell
  // what was opened.
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) return failure("open", path, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return failure("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    // A folder fails as reading it would; anything else gets words of its own.
    FileError refused = S_ISDIR(st.st_mode)
                            ? failure("read", path, EISDIR).error()
                            : FileError{.text = "open " + path + ": Not a regular file"};
    refused.notRegular = true;
    return std::unexpected(std::move(refused));
  }
  const int flags = ::fcntl(f.fd, F_GETFL);
  if (flags < 0 || ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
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
      const ssize_t n = ::read(f.fd, out.data() + old, room);
      if (n < 0 && errno == EINTR) {
        out.resize(old);
        continue;
      }
      if (n < 0) return failure("read", path, errno);
      out.resize(old + static_cast<std::size_t>(n));
      if (n == 0) return out;
      continue;
    }
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("read", path, errno);
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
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

FileResult<void> renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int code = errno;
    std::string text = "rename " + from + " " + to + ": " + systemMessage(code);
    return std::unexpected(FileError{code == ENOENT, false, std::move(text)});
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
  auto end = path.find_last_not_of(kPathSeparator);
  if (end == std::string::npos) return path.empty() ? "" : std::string(1, kPathSeparator);
  const auto slash = path.find_last_of(kPathSeparator, end);
  if (slash == std::string::npos) return "";
  const auto parentEnd = path.find_last_not_of(kPathSeparator, slash);
  if (parentEnd == std::string::npos) return std::string(1, kPathSeparator);
  return path.substr(0, parentEnd + 1);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == kPathSeparator) return dir + name;
  return dir + kPathSeparator + name;
}

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == kPathSeparator;
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto sep = path.find(kPathSeparator);
    const std::string_view part = path.substr(0, sep);
    path = sep == std::string_view::npos ? std::string_view() : path.substr(sep + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? std::string(1, kPathSeparator) : std::string();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(kPathSeparator);
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

}  // namespace kelvane::platform
