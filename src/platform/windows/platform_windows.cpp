#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/wide.h"
#include "platform/windows/win32.h"

// clang-format off
#include <io.h>
#include <shellapi.h>
#include <tlhelp32.h>
// clang-format on

namespace kelvane::platform {

namespace {

constexpr std::wstring_view kLegacyImageName = L"Kelvane OBS Connector.exe";
// How long quitLegacy waits, in all, for the processes it ended to be gone.
constexpr std::chrono::milliseconds kLegacyExitWait{5000};

class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  ~UniqueHandle() {
    if (valid()) ::CloseHandle(handle_);
  }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&&) = delete;
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Image names compare the way Windows itself compares file names.
bool isLegacyImage(std::wstring_view name) {
  return ::CompareStringOrdinal(name.data(), static_cast<int>(name.size()), kLegacyImageName.data(),
                                static_cast<int>(kLegacyImageName.size()), TRUE) == CSTR_EQUAL;
}

// The file name of the image a process handle runs. Asked of the handle, not
// of the snapshot: the handle names this very process even if its number
// has been given to another one since the snapshot was taken.
std::wstring imageName(HANDLE process) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(path.size());
    if (::QueryFullProcessImageNameW(process, 0, path.data(), &size)) {
      path.resize(size);
      break;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

void alert(std::string_view title, std::string_view text) {
  // Lossy: a message with a broken byte is still shown, with U+FFFD there.
  const std::wstring wideTitle = windows::toWideLossy(title);
  const std::wstring wideText = windows::toWideLossy(text);
  // One OK button, the information icon, in front and kept above others.
  constexpr UINT kStyle = MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND | MB_TOPMOST;
  static_assert(kStyle == 0x00050040);
  // A button's number when it was shown; 0 on failure, and -1 from Wine
  // without a display.
  if (::MessageBoxW(nullptr, wideText.c_str(), wideTitle.c_str(), kStyle) > 0) return;
  // No desktop to show it on (a service session, say).
  std::string line(title);
  line.append("\n").append(text).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void useParentConsole() {
  // A GUI-subsystem program gets no standard handles from a console that
  // starts it, only from a parent that redirects them (a pipe, a file).
  const auto usable = [](DWORD which) {
    const HANDLE handle = ::GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
  };
  const bool out = usable(STD_OUTPUT_HANDLE);
  const bool err = usable(STD_ERROR_HANDLE);
  if ((out && err) || !::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // Started from Explorer there is no console to attach, and nothing to do.
  if (!out && std::freopen("CONOUT$", "w", stdout) != nullptr) {
    ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
  }
  if (!err && std::freopen("CONOUT$", "w", stderr) != nullptr) {
    ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))));
  }
}

// The processes are found and ended here rather than by running taskkill:
// no dependency on a system tool that policies may block or PATH may hide,
// no child process, and the wait is for the processes themselves to be gone
// (taskkill promises no such wait), which is when their port is free.
void quitLegacy() {
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return;
  std::vector<UniqueHandle> ending;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (!isLegacyImage(entry.szExeFile)) continue;
    UniqueHandle process(
        ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                      entry.th32ProcessID));
    if (!process.valid() || !isLegacyImage(imageName(process.get()))) continue;
    if (::TerminateProcess(process.get(), 1)) ending.push_back(std::move(process));
  }
  // Ending is asynchronous; wait, within one bound for all of them.
  const auto until = std::chrono::steady_clock::now() + kLegacyExitWait;
  for (const auto& process : ending) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    ::WaitForSingleObject(process.get(), left.count() > 0 ? static_cast<DWORD>(left.count()) : 0);
  }
}

void tuneAllocator() {
  // Nothing to tune: the Windows heap serves large blocks straight from
  // VirtualAlloc and gives them back to the system when they are freed.
}

// The folder the AppData variable names, not the shell's own idea of it: a
// user or an administrator who points AppData elsewhere moves the settings
// with it, and with the variable empty or unset there are none.
std::optional<std::string> configDir() {
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(value.size());
    const DWORD length = ::GetEnvironmentVariableW(L"AppData", value.data(), size);
    if (length == 0) return std::nullopt;
    if (length < size) {
      value.resize(length);
      break;
    }
    // Too small: `length` is the size needed, its NUL included.
    value.resize(length);
  }
  // A name that is not valid UTF-16 would come back as another folder.
  std::string out = windows::fromWide(value);
  if (windows::toWide(out) != value) return std::nullopt;
  return out;
}

std::optional<std::string> executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(path.size());
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), size);
    if (length == 0) return std::nullopt;
    // A path that filled the buffer may have been cut: try a larger one.
    if (length < size) {
      path.resize(length);
      return windows::fromWide(path);
    }
    if (path.size() >= 32768) return std::nullopt;
    path.resize(path.size() * 2);
  }
}

std::vector<std::string> arguments(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return out;
  for (int i = 1; i < count; ++i) out.push_back(windows::fromWide(wide[i]));
  ::LocalFree(wide);
  return out;
}

}  // namespace kelvane::platform
