/*
 * Converts text between UTF-8 and UTF-16 and fetches Windows error texts. Each conversion asks the
 * system twice: first without a buffer for the length needed, then to fill a string of exactly
 * that length. Lengths are passed explicitly, so no terminator is counted or written, and empty
 * text returns early because these calls treat a length of 0 as an error.
 */
#include "platform/windows/wide.h"

#include <algorithm>
#include <climits>

#include "platform/windows/win32.h"

namespace kelvane::platform::windows {

std::optional<std::wstring> toWide(std::string_view text) {
  if (text.empty()) return std::wstring();
  // The calls take an int length, so a longer size would wrap in the cast below.
  if (text.size() > INT_MAX || text.find('\0') != std::string_view::npos) return std::nullopt;
  const int size = static_cast<int>(text.size());
  // MB_ERR_INVALID_CHARS refuses invalid sequences instead of guessing.
  const int needed =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (needed <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(needed), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), needed) !=
      needed) {
    return std::nullopt;
  }
  return out;
}

std::wstring toWideLossy(std::string_view text) {
  // Shown text longer than the call takes is cut; no one reads 2 GiB.
  const int size = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
  if (size == 0) return {};
  // Without MB_ERR_INVALID_CHARS each invalid byte becomes U+FFFD.
  const int needed = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (needed <= 0) return {};
  std::wstring out(static_cast<std::size_t>(needed), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), needed);
  // A NUL converts without error, yet would end the text early for a call that reads up to the
  // terminator.
  std::replace(out.begin(), out.end(), L'\0', L'\uFFFD');
  return out;
}

std::string fromWide(std::wstring_view text) {
  if (text.empty() || text.size() > INT_MAX) return {};
  const int size = static_cast<int>(text.size());
  const int needed =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string out(static_cast<std::size_t>(needed), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), needed, nullptr, nullptr);
  return out;
}

std::string systemMessage(unsigned long code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address here,
  // hence the cast of &buffer. The view below reads that memory, so LocalFree comes only after
  // fromWide has copied it.
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buffer),
      0, nullptr);
  if (length == 0 || buffer == nullptr) return "error " + std::to_string(code);
  // The text as the system words it, its full stop included; only the line
  // break it ends with goes.
  std::wstring_view message(buffer, length);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) {
    message.remove_suffix(1);
  }
  std::string out = fromWide(message);
  ::LocalFree(buffer);
  return out;
}

}  // namespace kelvane::platform::windows
