#include "platform/windows/path_check.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "platform/windows/wide.h"
#include "platform/windows/win32.h"
#include "util/reserved_names.h"
#include "util/text.h"

namespace kelvane::platform::windows {

namespace {

// With the prefix and without the terminating NUL.
constexpr std::size_t kMaxWidePath = 32767 - 1;
// The longest name NTFS, exFAT and ReFS hold, in UTF-16 units.
constexpr std::size_t kMaxWideName = 255;

std::unexpected<std::string> tooLong() {
  return std::unexpected("the path is too long (at most " + std::to_string(kMaxWidePath) +
                         " characters)");
}

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

bool isDriveLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// `prefix`, lower case, starts `text`; '\\' in it stands for either separator.
bool hasPrefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (prefix[i] == '\\' ? !isSeparator(c) : lower != prefix[i]) return false;
  }
  return true;
}

std::size_t wideLength(std::string_view utf8) {
  std::size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// COM and LPT with a superscript digit one to three name ports too.
bool isSuperscriptPort(std::string_view stem) {
  if (stem.size() != 5 || stem[3] != '\xC2') return false;
  const std::string prefix = util::lowerAscii(stem.substr(0, 3));
  return (prefix == "com" || prefix == "lpt") &&
         (stem[4] == '\xB9' || stem[4] == '\xB2' || stem[4] == '\xB3');
}

// Windows maps a reserved name to its device whatever follows the first dot
// and whatever spaces precede it: "nul.json" and "Con .txt" are devices.
bool isReservedName(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (util::matchReservedName(stem) || isSuperscriptPort(stem)) return true;
  const std::string folded = util::lowerAscii(stem);
  return folded == "conin$" || folded == "conout$";
}

std::optional<std::string> nameProblem(std::string_view name) {
  // Built by appending: GCC 12 at -O3 misreads "\"" + std::string(...) as
  // an overlapping copy.
  std::string quoted(1, '"');
  quoted.append(name).push_back('"');
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' ||
        c == '*') {
      return "the name " + quoted + " holds a character Windows does not allow in names";
    }
  }
  if (name.back() == '.' || name.back() == ' ') {
    return "the name " + quoted + " ends in a dot or space, which Windows drops";
  }
  if (isReservedName(name)) return "the name " + quoted + " is reserved by Windows for a device";
  if (wideLength(name) > kMaxWideName) {
    return "the name " + quoted.substr(0, 41) + "...\" is too long (at most " +
           std::to_string(kMaxWideName) + " characters)";
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::wstring, std::string> windowsPath(std::string_view path) {
  if (path.empty()) return std::unexpected("empty path");
  if (!toWide(path)) return std::unexpected("the path is not valid UTF-8 text");

  // A path already in the long form is taken as the plain path it stands for.
  std::string plain(path);
  if (hasPrefix(plain, "\\\\?\\unc\\")) {
    plain = "\\\\" + plain.substr(8);
  } else if (hasPrefix(plain, "\\\\?\\")) {
    plain = plain.substr(4);
  } else if (hasPrefix(plain, "\\\\.\\") || hasPrefix(plain, "\\??\\")) {
    return std::unexpected("device and namespace paths are not taken");
  }

  std::size_t pos = 0;
  if (plain.size() >= 2 && plain[1] == ':' && isDriveLetter(plain[0])) pos = 2;
  while (pos < plain.size()) {
    while (pos < plain.size() && isSeparator(plain[pos])) ++pos;
    std::size_t end = pos;
    while (end < plain.size() && !isSeparator(plain[end])) ++end;
    const std::string_view name = std::string_view(plain).substr(pos, end - pos);
    if (!name.empty() && name != "." && name != "..") {
      if (auto problem = nameProblem(name)) return std::unexpected(std::move(*problem));
    }
    pos = end;
  }

  std::wstring wide = *toWide(plain);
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
