// ReadDirectoryChangesW: one read over a whole tree, sub-folders included:
// the folder above the root when there is one (so the root may come, go
// and come back), else the root itself.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/folder_watch.h"
#include "platform/windows/path_check.h"
#include "platform/windows/wide.h"
#include "platform/windows/win32.h"

namespace kelvane::platform {

namespace {

constexpr DWORD kTreeFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                              FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                              FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
constexpr DWORD kBufferBytes = 64 * 1024;

std::string failure(const std::string& what, DWORD code) {
  return what + ": " + windows::systemMessage(code);
}

// One folder read asynchronously for changes.
class DirRead {
 public:
  DirRead() = default;
  DirRead(const DirRead&) = delete;
  DirRead& operator=(const DirRead&) = delete;
  ~DirRead() { close(); }

  // Opens `path` and starts the first read; false with the error code.
  std::expected<void, DWORD> open(const std::wstring& path, bool subtree, DWORD filter) {
    close();
    dir_ = ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (dir_ == INVALID_HANDLE_VALUE) return std::unexpected(::GetLastError());
    event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event_ == nullptr) {
      const DWORD code = ::GetLastError();
      close();
      return std::unexpected(code);
    }
    subtree_ = subtree;
    filter_ = filter;
    buffer_.assign(kBufferBytes / sizeof(DWORD), 0);
    return start();
  }

  std::expected<void, DWORD> start() {
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_;
    ::ResetEvent(event_);
    if (!::ReadDirectoryChangesW(dir_, buffer_.data(), kBufferBytes, subtree_ ? TRUE : FALSE,
                                 filter_, nullptr, &overlapped_, nullptr)) {
      return std::unexpected(::GetLastError());
    }
    pending_ = true;
    return {};
  }

  // The finished read: each entry's action and name (relative, '\\'
  // separated); an empty list when the system's buffer overflowed.
  std::expected<std::vector<std::pair<DWORD, std::string>>, DWORD> finish() {
    DWORD bytes = 0;
    pending_ = false;
    if (!::GetOverlappedResult(dir_, &overlapped_, &bytes, FALSE)) {
      return std::unexpected(::GetLastError());
    }
    std::vector<std::pair<DWORD, std::string>> out;
    const auto* base = reinterpret_cast<const unsigned char*>(buffer_.data());
    for (DWORD at = 0; bytes > 0 && at < bytes;) {
      FILE_NOTIFY_INFORMATION info{};
      std::memcpy(&info, base + at, offsetof(FILE_NOTIFY_INFORMATION, FileName));
      std::wstring name(info.FileNameLength / sizeof(wchar_t), L'\0');
      std::memcpy(name.data(), base + at + offsetof(FILE_NOTIFY_INFORMATION, FileName),
                  info.FileNameLength);
      out.emplace_back(info.Action, windows::fromWide(name));
      if (info.NextEntryOffset == 0) break;
      at += info.NextEntryOffset;
    }
    return out;
  }

  void close() {
    if (dir_ != INVALID_HANDLE_VALUE) {
      if (pending_) {
        ::CancelIoEx(dir_, &overlapped_);
        DWORD bytes = 0;
        (void)::GetOverlappedResult(dir_, &overlapped_, &bytes, TRUE);
        pending_ = false;
      }
      ::CloseHandle(dir_);
      dir_ = INVALID_HANDLE_VALUE;
    }
    if (event_ != nullptr) {
      ::CloseHandle(event_);
      event_ = nullptr;
    }
  }

  bool isOpen() const { return dir_ != INVALID_HANDLE_VALUE; }
  HANDLE event() const { return event_; }

 private:
  HANDLE dir_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  bool subtree_ = false;
  DWORD filter_ = 0;
  std::vector<DWORD> buffer_;  // DWORD-aligned, as the call requires
};

// Whether a change to `name` (relative to the root) can matter: not below
// the depth, nothing hidden on its way.
bool relevant(std::string_view name, int depth) {
  int parts = 0;
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t end = std::min(name.find('\\', start), name.size());
    if (name.substr(start, end - start).starts_with('.')) return false;
    ++parts;
    start = end + 1;
  }
  return parts <= depth + 1;
}

class WindowsWatch final : public FolderWatch {
 public:
  WindowsWatch(std::string root, const FolderWatchOptions& options, HANDLE wake)
      : root_(std::move(root)), options_(options), wake_(wake) {}
  ~WindowsWatch() override {
    rootRead_.close();
    parentRead_.close();
    ::CloseHandle(wake_);
  }

  std::expected<void, std::string> start(const std::string& parent) {
    const std::size_t reads = parent.empty() ? 1 : 2;
    if (options_.maxWatches != 0 && reads > options_.maxWatches) {
      return std::unexpected("ReadDirectoryChangesW " + root_ + ": no more watches");
    }
    if (!parent.empty()) {
      auto wide = windows::windowsPath(parent);
      if (!wide) return std::unexpected(wide.error());
      // One read over the folder above, its whole tree: the root's coming
      // and going and everything below it arrive in one order, and a root
      // made later needs no read of its own.
      if (auto opened = parentRead_.open(*wide, true, kTreeFilter); !opened) {
        return std::unexpected(failure("ReadDirectoryChangesW " + parent, opened.error()));
      }
      rootName_ = root_.substr(root_.find_last_of("\\/") + 1);
      return {};
    }
    auto opened = openRoot();
    if (!opened) return opened;
    if (!rootRead_.isOpen()) {
      return std::unexpected(failure("ReadDirectoryChangesW " + root_, ERROR_PATH_NOT_FOUND));
    }
    return {};
  }

  std::expected<News, std::string> wait(std::chrono::steady_clock::time_point until) override {
    for (;;) {
      std::array<HANDLE, 3> handles{};
      DWORD count = 0;
      handles[count++] = wake_;
      const DWORD parentAt = parentRead_.isOpen() ? count : MAXDWORD;
      if (parentRead_.isOpen()) handles[count++] = parentRead_.event();
      const DWORD rootAt = rootRead_.isOpen() ? count : MAXDWORD;
      if (rootRead_.isOpen()) handles[count++] = rootRead_.event();
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      const auto timeout = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 60'000));
      const DWORD got = ::WaitForMultipleObjects(count, handles.data(), FALSE, timeout);
      if (got == WAIT_FAILED)
        return std::unexpected(failure("WaitForMultipleObjects", ::GetLastError()));
      if (got == WAIT_OBJECT_0) return News::none;  // woken (auto-reset)
      if (got == WAIT_OBJECT_0 + parentAt) {
        auto news = parentNews();
        if (!news) return std::unexpected(news.error());
        if (*news) return News::changed;
      } else if (got == WAIT_OBJECT_0 + rootAt) {
        auto news = rootNews();
        if (!news) return std::unexpected(news.error());
        if (*news) return News::changed;
      }
      if (std::chrono::steady_clock::now() >= until) return News::none;
    }
  }

  void wake() override { ::SetEvent(wake_); }

  // Whether a remote share reports every change is not known here, and a
  // folder of another volume may be mounted below the root: never claimed.
  bool complete() const override { return false; }

  // An incomplete watch is never trusted to narrow a walk.
  std::vector<std::string> takeChanged() override { return {""}; }

 private:
  std::expected<void, std::string> openRoot() {
    auto wide = windows::windowsPath(root_);
    if (!wide) return std::unexpected(wide.error());
    if (auto opened = rootRead_.open(*wide, true, kTreeFilter); !opened) {
      const DWORD code = opened.error();
      // Missing, or not a folder: the folder above tells when it comes.
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY ||
          code == ERROR_ACCESS_DENIED) {
        rootRead_.close();
        return {};
      }
      return std::unexpected(failure("ReadDirectoryChangesW " + root_, code));
    }
    return {};
  }

  std::expected<bool, std::string> parentNews() {
    auto entries = parentRead_.finish();
    if (!entries) return std::unexpected("the shared folder was moved or removed");
    if (entries->empty()) {
      return std::unexpected("ReadDirectoryChangesW: the queue of change events overflowed");
    }
    bool changed = false;
    for (const auto& [action, name] : *entries) {
      if (name == rootName_) {
        // The root's own times or attributes say nothing; its coming and
        // going do.
        changed = changed || action != FILE_ACTION_MODIFIED;
      } else if (name.size() > rootName_.size() && name.starts_with(rootName_) &&
                 name[rootName_.size()] == '\\') {
        changed = changed ||
                  relevant(std::string_view(name).substr(rootName_.size() + 1), options_.depth);
      }
    }
    if (auto again = parentRead_.start(); !again) {
      return std::unexpected(failure("ReadDirectoryChangesW", again.error()));
    }
    return changed;
  }

  std::expected<bool, std::string> rootNews() {
    auto entries = rootRead_.finish();
    if (!entries) {
      // The root went: with a folder above it, that one tells.
      rootRead_.close();
      if (parentRead_.isOpen()) return true;
      return std::unexpected("the profiles folder was moved or removed");
    }
    if (entries->empty()) {
      return std::unexpected("ReadDirectoryChangesW: the queue of change events overflowed");
    }
    const bool changed = std::any_of(entries->begin(), entries->end(), [&](const auto& e) {
      return relevant(e.second, options_.depth);
    });
    if (auto again = rootRead_.start(); !again) {
      rootRead_.close();
      if (parentRead_.isOpen()) return true;
      return std::unexpected(failure("ReadDirectoryChangesW " + root_, again.error()));
    }
    return changed;
  }

  const std::string root_;
  const FolderWatchOptions options_;
  const HANDLE wake_;
  std::string rootName_;
  DirRead parentRead_;
  DirRead rootRead_;
};

}  // namespace

std::expected<std::unique_ptr<FolderWatch>, std::string> FolderWatch::open(
    const std::string& parent, const std::string& root, const FolderWatchOptions& options) {
  HANDLE wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (wake == nullptr) return std::unexpected(failure("CreateEventW", ::GetLastError()));
  auto watch = std::make_unique<WindowsWatch>(root, options, wake);
  auto started = watch->start(parent == root ? std::string() : parent);
  if (!started) return std::unexpected(started.error());
  return watch;
}

}  // namespace kelvane::platform
