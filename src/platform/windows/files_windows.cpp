#include <algorithm>
#include <climits>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/below_root.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/windows/path_check.h"
#include "platform/windows/wide.h"
#include "platform/windows/win32.h"

namespace kelvane::platform {

const char kPathSeparator = '\\';

namespace {

using windows::windowsPath;

// Whole transfers are split below what one ReadFile or WriteFile takes.
constexpr DWORD kMaxTransfer = DWORD{1} << 30;

// Out of handles or memory: says nothing about the file.
bool isTransient(DWORD code) {
  return code == ERROR_TOO_MANY_OPEN_FILES || code == ERROR_NOT_ENOUGH_MEMORY ||
         code == ERROR_OUTOFMEMORY || code == ERROR_NO_SYSTEM_RESOURCES;
}

FileError::Kind kindOf(DWORD code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_BAD_NETPATH) {
    return FileError::Kind::notExist;
  }
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
    return FileError::Kind::alreadyExists;
  }
  if (isTransient(code)) return FileError::Kind::transient;
  return FileError::Kind::other;
}

FileError errorOf(std::string text, DWORD code) {
  return FileError{.kind = kindOf(code), .text = std::move(text)};
}

std::unexpected<FileError> failure(std::string_view op, const std::string& path, DWORD code) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(windows::systemMessage(code));
  return std::unexpected(errorOf(std::move(text), code));
}

std::unexpected<FileError> failure(std::string_view op, const std::string& path,
                                   std::string_view message) {
  std::string text(op);
  text.append(" ").append(windows::printablePath(path)).append(": ").append(message);
  return std::unexpected(FileError{.text = std::move(text)});
}

// The checked wide path, or the refusal as this operation's error.
std::expected<std::wstring, FileError> wide(std::string_view op, const std::string& path) {
  auto checked = windowsPath(path);
  if (!checked) return failure(op, path, checked.error());
  return std::move(*checked);
}

struct Handle {
  HANDLE h;
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : h(handle) {}
  Handle(Handle&& other) noexcept : h(std::exchange(other.h, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
      h = std::exchange(other.h, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

std::int64_t nanosOf(const FILETIME& t) {
  // 100 ns ticks since 1601 to nanoseconds since 1970.
  constexpr std::int64_t kEpochTicks = 116'444'736'000'000'000;
  const auto ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  return (ticks - kEpochTicks) * 100;
}

std::int64_t sizeOf(DWORD high, DWORD low) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

// Symbolic links and junctions point elsewhere; other reparse points (cloud
// placeholders of sync clients, deduplicated files) are the file itself.
bool isLink(DWORD attributes, DWORD reparseTag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparseTag);
}

// The reparse tag of `path` itself, read from its folder entry.
DWORD reparseTagOf(const std::wstring& path) {
  WIN32_FIND_DATAW data{};
  HANDLE find =
      ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return 0;
  ::FindClose(find);
  return data.dwReserved0;
}

// Opens for reading attributes only: never blocks, and with every sharing
// mode never collides with another program's use of the file.
HANDLE openForStatus(const std::wstring& path) {
  return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

FileResult<FileInfo> statPath(const std::string& path, bool followLinks) {
  const char* op = followLinks ? "stat" : "lstat";
  auto w = wide(op, path);
  if (!w) return std::unexpected(w.error());
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(w->c_str(), GetFileExInfoStandard, &data)) {
    return failure(op, path, ::GetLastError());
  }
  // The attributes describe a link itself; its target is asked by opening it.
  if (followLinks && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      isLink(data.dwFileAttributes, reparseTagOf(*w))) {
    Handle target{openForStatus(*w)};
    if (target.h == INVALID_HANDLE_VALUE) return failure(op, path, ::GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(target.h, &info)) return failure(op, path, ::GetLastError());
    return FileInfo{(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                    sizeOf(info.nFileSizeHigh, info.nFileSizeLow), nanosOf(info.ftLastWriteTime)};
  }
  const bool isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                     (followLinks || !isLink(data.dwFileAttributes, reparseTagOf(*w)));
  return FileInfo{isDir, sizeOf(data.nFileSizeHigh, data.nFileSizeLow),
                  nanosOf(data.ftLastWriteTime)};
}

FileResult<std::vector<DirEntry>> listDir(const std::string& path, bool withStatus) {
  auto w = wide("open", path);
  if (!w) return std::unexpected(w.error());
  std::wstring pattern = *w;
  if (!pattern.ends_with(L'\\')) pattern.push_back(L'\\');
  pattern.push_back(L'*');
  WIN32_FIND_DATAW data{};
  // Basic information leaves out the 8.3 names; large fetches take the
  // entries in fewer round trips, which counts on network shares.
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirEntry> entries;
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(w->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return failure("open", path, code);
    // A file instead of a folder fails as opening it as a folder would;
    // an empty drive root has no "." entry and nothing at all to list.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return failure("open", path, ERROR_DIRECTORY);
    if (code != ERROR_FILE_NOT_FOUND) return failure("open", path, code);
    return entries;
  }
  DWORD code = ERROR_NO_MORE_FILES;
  // Ends at the last entry or at a failure, whose code is kept.
  const auto next = [&] {
    if (::FindNextFileW(find, &data)) return true;
    code = ::GetLastError();
    return false;
  };
  for (bool more = true; more; more = next()) {
    const std::wstring_view wname = data.cFileName;
    if (wname == L"." || wname == L"..") continue;
    // A name with an unpaired surrogate gets U+FFFD and cannot be opened by
    // its UTF-8 name: such a file is listed but left alone.
    DirEntry entry{windows::fromWide(wname), false, std::nullopt};
    const bool link = isLink(data.dwFileAttributes, data.dwReserved0);
    entry.isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link;
    entry.isLink = link;
    if (withStatus && !entry.isDir) {
      entry.info = FileInfo{false, sizeOf(data.nFileSizeHigh, data.nFileSizeLow),
                            nanosOf(data.ftLastWriteTime)};
    }
    entries.push_back(std::move(entry));
  }
  ::FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return failure("readdirent", path, code);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

namespace {

FileInfo infoOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileInfo{(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                  sizeOf(info.nFileSizeHigh, info.nFileSizeLow),
                  nanosOf(info.ftLastWriteTime),
                  info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                  info.nNumberOfLinks};
}

// The whole content of the open handle `h` and its status; anything but a
// plain disk file is refused without reading.
FileResult<std::string> readOpened(HANDLE h, const std::string& path,
                                   BY_HANDLE_FILE_INFORMATION& info) {
  const bool disk = ::GetFileType(h) == FILE_TYPE_DISK;
  if (!disk || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    auto refused = disk ? failure("read", path, "Is a folder").error()
                        : failure("open", path, "Not a regular file").error();
    refused.kind = FileError::Kind::notRegular;
    return std::unexpected(std::move(refused));
  }
  std::string out;
  const std::int64_t size = sizeOf(info.nFileSizeHigh, info.nFileSizeLow);
  if (size > 0) out.reserve(static_cast<std::size_t>(size));
  char buf[65536];
  for (;;) {
    // Read straight into the string while its reserved room lasts; the
    // file may grow meanwhile, then the rest comes in chunks.
    const std::size_t room = out.capacity() - out.size();
    char* into = buf;
    DWORD want = sizeof buf;
    const std::size_t old = out.size();
    if (room >= sizeof buf) {
      out.resize(out.capacity());
      into = out.data() + old;
      want = static_cast<DWORD>(std::min<std::size_t>(room, kMaxTransfer));
    }
    DWORD got = 0;
    const bool ok = ::ReadFile(h, into, want, &got, nullptr) != 0;
    const DWORD code = ok ? 0 : ::GetLastError();
    if (into != buf) out.resize(old + got);
    if (!ok) return failure("read", path, code);
    if (got == 0) return out;
    if (into == buf) out.append(buf, got);
  }
}

}  // namespace

FileResult<std::string> readFile(const std::string& path) {
  auto w = wide("open", path);
  if (!w) return std::unexpected(w.error());
  // Sharing everything: a reader never stands in the way of an editor or a
  // sync client replacing the file. Backup semantics lets a folder open, so
  // that it is refused below like on other systems instead of failing with
  // "access denied".
  Handle f{::CreateFileW(
      w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return failure("open", path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  return readOpened(f.h, path, info);
}

FileResult<void> appendFile(const std::string& path, std::string_view bytes) {
  auto w = wide("open", path);
  if (!w) return std::unexpected(w.error());
  // The link itself is opened, never what it names; appending to one fails.
  const Handle file{::CreateFileW(
      w->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return failure("open", path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(file.h, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return failure("open", path, ERROR_CANT_ACCESS_FILE);
  while (!bytes.empty()) {
    const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kMaxTransfer));
    DWORD written = 0;
    if (!::WriteFile(file.h, bytes.data(), want, &written, nullptr))
      return failure("write", path, ::GetLastError());
    bytes.remove_prefix(written);
  }
  return {};
}

FileResult<void> removeFile(const std::string& path) {
  auto w = wide("remove", path);
  if (!w) return std::unexpected(w.error());
  if (!::DeleteFileW(w->c_str())) return failure("remove", path, ::GetLastError());
  return {};
}

FileResult<void> removeDir(const std::string& path) {
  auto w = wide("remove", path);
  if (!w) return std::unexpected(w.error());
  if (!::RemoveDirectoryW(w->c_str())) return failure("remove", path, ::GetLastError());
  return {};
}

FileResult<void> makeDirs(const std::string& path) {
  auto w = wide("mkdir", path);
  if (!w) return std::unexpected(w.error());
  const DWORD attributes = ::GetFileAttributesW(w->c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return failure("mkdir", path, ERROR_DIRECTORY);
  }
  const std::string parent = parentDir(path);
  if (!parent.empty() && parent != path) {
    if (auto ok = makeDirs(parent); !ok) return ok;
  }
  if (!::CreateDirectoryW(w->c_str(), nullptr)) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return failure("mkdir", path, code);
  }
  return {};
}

FileResult<void> makeDir(const std::string& path) {
  auto w = wide("mkdir", path);
  if (!w) return std::unexpected(w.error());
  if (::CreateDirectoryW(w->c_str(), nullptr)) return {};
  const DWORD code = ::GetLastError();
  const DWORD attributes = ::GetFileAttributesW(w->c_str());
  if (code == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return {};
  return failure("mkdir", path, code);
}

FileResult<void> renameReplace(const std::string& from, const std::string& to) {
  auto wfrom = wide("rename", from);
  if (!wfrom) return std::unexpected(wfrom.error());
  auto wto = wide("rename", to);
  if (!wto) return std::unexpected(wto.error());
  // Write-through: the call returns once the rename is on disk. A target
  // held open without delete sharing (an editor, a virus scanner, a sync
  // client) fails with a sharing violation or access denied; the caller
  // decides whether to try again.
  if (!::MoveFileExW(wfrom->c_str(), wto->c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = ::GetLastError();
    return std::unexpected(
        errorOf("rename " + from + " " + to + ": " + windows::systemMessage(code), code));
  }
  return {};
}

FileResult<void> syncDir(const std::string& path) {
  // Windows has no flush of a folder's entries: FlushFileBuffers on a folder
  // needs write access to it and is refused on many file systems (and under
  // Wine). renameReplace moves with MOVEFILE_WRITE_THROUGH, which already
  // returns only once the rename is stable; here the folder is only checked
  // to be there, as callers expect of a flush.
  auto w = wide("sync", path);
  if (!w) return std::unexpected(w.error());
  const DWORD attributes = ::GetFileAttributesW(w->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return failure("open", path, ::GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return failure("open", path, ERROR_DIRECTORY);
  return {};
}

FileResult<NewFile> NewFile::create(const std::string& path, Readable /*readable*/) {
  // Windows has no permission bits: a new file takes the access rules its
  // folder passes on, which for a user's folders admit the user alone.
  // Nobody shares the file while it is written.
  auto w = wide("open", path);
  if (!w) return std::unexpected(w.error());
  HANDLE h = ::CreateFileW(w->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return failure("open", path, ::GetLastError());
  return NewFile(reinterpret_cast<FileHandle>(h), path);
}

NewFile::NewFile(NewFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = reinterpret_cast<FileHandle>(INVALID_HANDLE_VALUE);
}

NewFile::~NewFile() {
  if (reinterpret_cast<HANDLE>(handle_) != INVALID_HANDLE_VALUE) {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  }
}

FileResult<void> NewFile::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kMaxTransfer));
    DWORD written = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), want, &written, nullptr)) {
      return failure("write", path_, ::GetLastError());
    }
    bytes.remove_prefix(written);
  }
  return {};
}

FileResult<void> NewFile::sync() {
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) {
    return failure("sync", path_, ::GetLastError());
  }
  return {};
}

FileResult<void> NewFile::close() {
  const auto h = reinterpret_cast<HANDLE>(handle_);
  handle_ = reinterpret_cast<FileHandle>(INVALID_HANDLE_VALUE);
  if (!::CloseHandle(h)) return failure("close", path_, ::GetLastError());
  return {};
}

std::string parentDir(const std::string& path) {
  return paths::parentDir(paths::Grammar::windows, path);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  return paths::joinPath(paths::Grammar::windows, dir, name);
}

std::string baseName(std::string_view path) {
  return paths::baseName(paths::Grammar::windows, path);
}

std::string cleanPath(std::string_view path) {
  return paths::cleanPath(paths::Grammar::windows, path);
}

// Below a root. Windows has no calls relative to an open folder, so each
// folder on the way is opened by its full path without following a link
// (FILE_FLAG_OPEN_REPARSE_POINT), checked, and held open without delete
// sharing until the call ends: while held it can be neither renamed nor
// removed, so no link can take its place. The file itself is opened as
// itself and checked; a file to be replaced or removed is first moved aside
// and checked there (see setAside).
namespace {

constexpr int kTempNameAttempts = 10'000;

std::unexpected<FileError> linkFailure(std::string_view op, const std::string& path) {
  auto error = failure(op, path, ERROR_CANT_ACCESS_FILE).error();
  error.kind = FileError::Kind::link;
  return std::unexpected(std::move(error));
}

// The attributes and reparse tag of an open handle.
bool attributesOf(HANDLE h, FILE_ATTRIBUTE_TAG_INFO& tag) {
  return ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) != 0;
}

// Opens `path` itself, never what a link there names. `share` without
// FILE_SHARE_DELETE keeps it from being renamed or removed while open.
// ERROR_CANT_ACCESS_FILE stands for a link.
Handle openItself(const std::wstring& path, DWORD access, DWORD share, DWORD& code) {
  Handle h{::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (h.h == INVALID_HANDLE_VALUE) {
    code = ::GetLastError();
    return h;
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!attributesOf(h.h, tag)) {
    code = ::GetLastError();
    return Handle{};
  }
  if (isLink(tag.FileAttributes, tag.ReparseTag)) {
    code = ERROR_CANT_ACCESS_FILE;
    return Handle{};
  }
  code = 0;
  return h;
}

// The root (links followed) and each folder below it, held open.
struct Held {
  std::vector<Handle> folders;
  std::string dir;   // the file's folder
  std::string name;  // the file's name in it
  std::string path;  // the file
};

FileResult<Held> holdFolders(const std::string& root, std::string_view rel, bool create,
                             std::size_t keepLast = 1) {
  const auto parts = componentsOf(rel);
  Held held;
  held.path =
      parts.empty() ? joinPath(root, std::string(rel)) : pathBelow(root, parts, parts.size());
  if (parts.size() < keepLast) return failure("open", held.path, ERROR_INVALID_NAME);
  const std::size_t folders = parts.size() - keepLast;
  if (keepLast == 1) held.name = parts.back();
  held.dir = pathBelow(root, parts, folders);
  auto wroot = wide("open", root);
  if (!wroot) return std::unexpected(wroot.error());
  constexpr DWORD kKeep = FILE_SHARE_READ | FILE_SHARE_WRITE;
  Handle top{::CreateFileW(wroot->c_str(), FILE_READ_ATTRIBUTES, kKeep, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (top.h == INVALID_HANDLE_VALUE && create) {
    if (auto made = makeDirs(root); !made) return std::unexpected(made.error());
    top.h = ::CreateFileW(wroot->c_str(), FILE_READ_ATTRIBUTES, kKeep, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  if (top.h == INVALID_HANDLE_VALUE) return failure("open", held.path, ::GetLastError());
  // A file in the root's place: nothing below it exists, and no folder
  // can be made there.
  BY_HANDLE_FILE_INFORMATION rootInfo{};
  if (::GetFileInformationByHandle(top.h, &rootInfo) &&
      (rootInfo.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return create ? failure("mkdir", root, ERROR_DIRECTORY)
                  : failure("open", held.path, ERROR_PATH_NOT_FOUND);
  }
  held.folders.push_back(std::move(top));
  for (std::size_t i = 0; i < folders; ++i) {
    const std::string dir = pathBelow(root, parts, i + 1);
    auto w = wide("open", dir);
    if (!w) return std::unexpected(w.error());
    DWORD code = 0;
    Handle h = openItself(*w, FILE_READ_ATTRIBUTES, kKeep, code);
    if (h.h == INVALID_HANDLE_VALUE && create &&
        (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)) {
      if (!::CreateDirectoryW(w->c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return failure("mkdir", dir, ::GetLastError());
      }
      h = openItself(*w, FILE_READ_ATTRIBUTES, kKeep, code);
    }
    if (code == ERROR_CANT_ACCESS_FILE) return linkFailure("open", held.path);
    if (h.h == INVALID_HANDLE_VALUE) return failure("open", held.path, code);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.h, &info))
      return failure("open", held.path, ::GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return failure("open", held.path, ERROR_DIRECTORY);
    }
    held.folders.push_back(std::move(h));
  }
  return held;
}

// Reads the file at `path` itself; a link is refused.
FileResult<ReadBelow> readItself(const std::string& path) {
  auto w = wide("open", path);
  if (!w) return std::unexpected(w.error());
  constexpr DWORD kAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  Handle f{::CreateFileW(
      w->c_str(), GENERIC_READ, kAll, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return failure("open", path, ::GetLastError());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (::GetFileType(f.h) == FILE_TYPE_DISK && attributesOf(f.h, tag) &&
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (isLink(tag.FileAttributes, tag.ReparseTag)) return linkFailure("open", path);
    // A placeholder of a sync client is the file itself: opened normally,
    // it is fetched as the client does for any program.
    f = Handle{::CreateFileW(w->c_str(), GENERIC_READ, kAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) return failure("open", path, ::GetLastError());
  }
  BY_HANDLE_FILE_INFORMATION info{};
  auto bytes = readOpened(f.h, path, info);
  if (!bytes) return std::unexpected(bytes.error());
  return ReadBelow{std::move(*bytes), infoOf(info)};
}

// The file at `path` is still the expected one: its status and, when asked,
// its content, both from the one open handle. Anything that cannot show it
// counts as changed.
FileResult<void> stillExpected(const std::string& path, const Expected& expected) {
  auto w = wide("open", path);
  if (!w) return std::unexpected(w.error());
  DWORD code = 0;
  const Handle h = openItself(*w, expected.sameContent ? GENERIC_READ : FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, code);
  if (h.h == INVALID_HANDLE_VALUE) {
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_CANT_ACCESS_FILE) return changedFailure(path);
    return failure("open", path, code);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.h, &info)) return failure("open", path, ::GetLastError());
  const FileInfo now = infoOf(info);
  const FileInfo& was = *expected.file;
  if (now.isDir || now.device != was.device || now.fileId != was.fileId || now.size != was.size ||
      now.modNanos != was.modNanos) {
    return changedFailure(path);
  }
  if (expected.sameContent) {
    // A sync client's placeholder is read as any program reads it.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      auto read = readItself(path);
      if (!read || !expected.sameContent(read->bytes)) return changedFailure(path);
      return {};
    }
    auto bytes = readOpened(h.h, path, info);
    if (!bytes || !expected.sameContent(*bytes)) return changedFailure(path);
  }
  return {};
}

// The status of the file at `path` itself, from an open handle.
FileResult<FileInfo> statItself(const std::string& path) {
  auto w = wide("lstat", path);
  if (!w) return std::unexpected(w.error());
  DWORD code = 0;
  const Handle h = openItself(*w, FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, code);
  if (code == ERROR_CANT_ACCESS_FILE) return linkFailure("lstat", path);
  if (h.h == INVALID_HANDLE_VALUE) return failure("lstat", path, code);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.h, &info)) return failure("lstat", path, ::GetLastError());
  return infoOf(info);
}

}  // namespace

FileResult<ReadBelow> readBelow(const std::string& root, std::string_view rel) {
  auto held = holdFolders(root, rel, false);
  if (!held) return std::unexpected(held.error());
  return readItself(held->path);
}

FileResult<FileInfo> statBelow(const std::string& root, std::string_view rel) {
  auto held = holdFolders(root, rel, false);
  if (!held) return std::unexpected(held.error());
  return statItself(held->path);
}

FileResult<std::vector<DirEntry>> listBelow(const std::string& root, std::string_view rel,
                                            bool withStatus) {
  if (rel.empty()) return listDir(root, withStatus);
  auto held = holdFolders(root, rel, false, 0);
  if (!held) return std::unexpected(held.error());
  return listDir(held->path, withStatus);
}

namespace {

// A free hidden name beside `name` in `dir` for a file set aside.
std::string asideName(const std::string& dir, const std::string& name, std::mt19937& rng) {
  return joinPath(dir, "." + name + "." + std::to_string(rng()) + ".tmp");
}

// Moves without replacing; the system's error code, or 0.
DWORD moveNew(const std::wstring& from, const std::wstring& to, DWORD flags = 0) {
  return ::MoveFileExW(from.c_str(), to.c_str(), flags) ? 0 : ::GetLastError();
}

void after(const Expected& expected, Step step) {
  if (expected.afterStep) expected.afterStep(step);
}

bool existsCode(DWORD code) {
  return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
}

// Windows has no exchange of two names and no removal on a condition. So
// the file at `target` is first moved aside under a hidden name nobody else
// uses, and checked there: a file another program puts at `target` meanwhile
// is never the one removed. What comes out is put back when it is not the
// expected file. Returns the set-aside name when `target` is free and the
// checked file lies there; `changed` when it is not the expected file; any
// other failure with its system code in `code`.
FileResult<std::string> setAside(const std::string& target, const std::string& dir,
                                 const std::string& name, const Expected& expected,
                                 std::mt19937& rng, DWORD& code) {
  code = 0;
  auto wtarget = wide("rename", target);
  if (!wtarget) return std::unexpected(wtarget.error());
  std::string aside;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    aside = asideName(dir, name, rng);
    auto waside = wide("rename", aside);
    if (!waside) return std::unexpected(waside.error());
    code = moveNew(*wtarget, *waside);
    if (code == ERROR_FILE_NOT_FOUND) return changedFailure(target);
    if (code != 0 && !existsCode(code)) return std::unexpected(FileError{});
    if (code != 0) continue;
    after(expected, Step::setAside);
    auto same = stillExpected(aside, expected);
    if (same) {
      after(expected, Step::checked);
      return aside;
    }
    // Put back; when a new file took the name meanwhile, both are other
    // programs' saves: the older stays aside rather than being removed.
    (void)moveNew(*waside, *wtarget);
    after(expected, Step::putBack);
    return std::unexpected(same.error());
  }
  code = ERROR_FILE_EXISTS;
  return std::unexpected(FileError{});
}

}  // namespace

FileResult<FileInfo> replaceBelow(const std::string& root, std::string_view rel,
                                  std::string_view bytes, const Expected& expected, bool flush,
                                  const Attempts& attempts) {
  auto held = holdFolders(root, rel, true);
  if (!held) return std::unexpected(held.error());
  std::random_device seed;
  std::mt19937 rng(seed());
  std::string tempPath;
  std::optional<NewFile> temp;
  for (int attempt = 0; attempt < kTempNameAttempts && !temp; ++attempt) {
    tempPath = asideName(held->dir, held->name, rng);
    auto made = NewFile::create(tempPath);
    if (made) {
      temp.emplace(std::move(*made));
    } else if (!made.error().is(FileError::Kind::alreadyExists)) {
      return std::unexpected(made.error());
    }
  }
  if (!temp) {
    return std::unexpected(FileError{
        .kind = FileError::Kind::alreadyExists,
        .text =
            "createtemp " + joinPath(held->dir, "." + held->name + ".*.tmp") + ": file exists"});
  }
  auto result = temp->writeAll(bytes);
  if (result && flush) result = temp->sync();
  if (auto closed = temp->close(); result && !closed) result = closed;
  // The status of our bytes, from our own file, which only we know by name
  // (after the close, which may still set its time): a rename keeps it,
  // while the target may hold another program's save by the time we look.
  FileInfo written;
  if (result) {
    if (auto info = statItself(tempPath)) {
      written = *info;
    } else {
      result = std::unexpected(info.error());
    }
  }
  const std::string& target = held->path;
  // Any step of the replace fails as the rename of the temporary file.
  const auto renameFailure = [&](DWORD code) {
    return std::unexpected(
        errorOf("rename " + tempPath + " " + target + ": " + windows::systemMessage(code), code));
  };
  const auto once = [&]() -> FileResult<void> {
    if (expected.beforeChange) expected.beforeChange();
    auto wfrom = wide("rename", tempPath);
    if (!wfrom) return std::unexpected(wfrom.error());
    auto wto = wide("rename", target);
    if (!wto) return std::unexpected(wto.error());
    std::optional<std::string> aside;
    if (expected.file) {
      DWORD code = 0;
      auto moved = setAside(target, held->dir, held->name, expected, rng, code);
      if (!moved && (moved.error().is(FileError::Kind::changed) || !moved.error().text.empty())) {
        return std::unexpected(moved.error());
      }
      if (!moved) return renameFailure(code);
      aside = std::move(*moved);
    }
    // Never over a file: one there now is another program's save.
    const DWORD code = moveNew(*wfrom, *wto, MOVEFILE_WRITE_THROUGH);
    if (code == 0) {
      after(expected, Step::swapped);
      if (aside) {
        (void)removeFile(*aside);
        after(expected, Step::removed);
      }
      return {};
    }
    if (existsCode(code)) {
      if (aside) (void)removeFile(*aside);  // the checked file, which that save replaces
      return changedFailure(target);
    }
    if (aside) {
      if (auto waside = wide("rename", *aside)) (void)moveNew(*waside, *wto);
    }
    return renameFailure(code);
  };
  if (result) result = attempts ? attempts(once) : once();
  if (!result) {
    (void)removeFile(tempPath);
    return std::unexpected(result.error());
  }
  return written;
}

FileResult<void> removeBelow(const std::string& root, std::string_view rel,
                             const Expected& expected, const Attempts& attempts) {
  auto held = holdFolders(root, rel, false);
  if (!held) return std::unexpected(held.error());
  const std::string& target = held->path;
  std::random_device seed;
  std::mt19937 rng(seed());
  const auto once = [&]() -> FileResult<void> {
    if (expected.beforeChange) expected.beforeChange();
    auto w = wide("remove", target);
    if (!w) return std::unexpected(w.error());
    if (!expected.file) {
      DWORD code = 0;
      (void)openItself(*w, FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, code);
      if (code == ERROR_CANT_ACCESS_FILE) return linkFailure("remove", target);
      return removeFile(target);
    }
    // Gone already: what the removal was for.
    if (::GetFileAttributesW(w->c_str()) == INVALID_FILE_ATTRIBUTES &&
        ::GetLastError() == ERROR_FILE_NOT_FOUND) {
      return failure("remove", target, ERROR_FILE_NOT_FOUND);
    }
    DWORD code = 0;
    auto aside = setAside(target, held->dir, held->name, expected, rng, code);
    if (!aside && (aside.error().is(FileError::Kind::changed) || !aside.error().text.empty())) {
      return std::unexpected(aside.error());
    }
    if (!aside) return failure("remove", target, code);
    auto waside = wide("remove", *aside);
    if (!waside) return std::unexpected(waside.error());
    if (!::DeleteFileW(waside->c_str())) {
      const DWORD removal = ::GetLastError();
      (void)moveNew(*waside, *w);
      after(expected, Step::putBack);
      return failure("remove", target, removal);
    }
    after(expected, Step::removed);
    return {};
  };
  return attempts ? attempts(once) : once();
}

void pruneBelow(const std::string& root, std::string_view rel) {
  auto parts = componentsOf(rel);
  for (std::size_t count = parts.size(); count > 0; --count) {
    const std::string dir = pathBelow(root, parts, count);
    auto w = wide("remove", dir);
    if (!w) return;
    // A link is no folder of ours: it stays, and so does everything above.
    const DWORD attributes = ::GetFileAttributesW(w->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
            FILE_ATTRIBUTE_DIRECTORY) {
      return;
    }
    if (!::RemoveDirectoryW(w->c_str())) return;
  }
}

}  // namespace kelvane::platform
