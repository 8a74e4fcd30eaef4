#include "platform/windows/path_check.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "platform/paths.h"
#include "platform/windows/wide.h"
#include "platform/windows/win32.h"

namespace kelvane::platform::windows {

namespace {

// With the prefix and without the terminating NUL.
constexpr std::size_t kMaxWidePath = 32767 - 1;

std::unexpected<std::string> tooLong() {
  return std::unexpected("the path is too long (at most " + std::to_string(kMaxWidePath) +
                         " characters)");
}

}  // namespace

std::expected<std::wstring, std::string> windowsPath(std::string_view path) {
  if (path.empty()) return std::unexpected("empty path");
  if (!toWide(path)) return std::unexpected("the path is not valid UTF-8 text");

  auto plain = paths::plainWindowsPath(path);
  if (!plain) return std::unexpected(std::move(plain.error()));

  std::wstring wide = *toWide(*plain);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  if (wide.size() > kMaxWidePath) return tooLong();
  std::wstring full(wide.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD needed =
        ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (needed == 0) return std::unexpected(systemMessage(::GetLastError()));
    if (needed < full.size()) {
      full.resize(needed);
      break;
    }
    if (needed > kMaxWidePath + 1) return tooLong();
    full.resize(needed);
  }
  std::wstring out;
  if (full.starts_with(L"\\\\")) {
    out = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    out = L"\\\\?\\" + full;
  }
  if (out.size() > kMaxWidePath) {
    return tooLong();
  }
  return out;
}

std::string printablePath(std::string_view path) {
  if (toWide(path)) return std::string(path);
  std::string out;
  const int size = static_cast<int>(std::min<std::size_t>(path.size(), 1u << 30));
  // Without MB_ERR_INVALID_CHARS every invalid sequence becomes U+FFFD.
  const int needed = ::MultiByteToWideChar(CP_UTF8, 0, path.data(), size, nullptr, 0);
  if (needed <= 0) return out;
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, path.data(), size, wide.data(), needed);
  for (wchar_t& c : wide) {
    if (c == L'\0') c = 0xFFFD;
  }
  return fromWide(wide);
}

}  // namespace kelvane::platform::windows
