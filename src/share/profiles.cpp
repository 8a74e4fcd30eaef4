#include "share/profiles.h"

#include <vector>

#include "json/scanner.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "util/reserved_names.h"
#include "util/utf8.h"

namespace kelvane::share {

namespace {

// Decodes one UTF-8 sequence; invalid bytes give U+FFFD and advance by one.
char32_t nextRune(std::string_view& s) {
  const auto [rune, n] = util::decodeRune(s);
  s.remove_prefix(n == 0 ? 1 : n);
  return n == 0 ? char32_t{0xFFFD} : rune;
}

// Unicode simple case folding restricted to what can equal an ASCII letter:
// besides the other ASCII case, only KELVIN SIGN (k) and LONG S (s) fold
// onto ASCII letters.
char32_t foldToAscii(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r == 0x212A) return 'k';
  if (r == 0x017F) return 's';
  return r;
}

bool equalFoldToName(std::string_view element, std::string_view asciiName) {
  for (char c : asciiName) {
    if (element.empty()) return false;
    if (foldToAscii(nextRune(element)) != foldToAscii(static_cast<unsigned char>(c))) return false;
  }
  return element.empty();
}

// ^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$
bool matchSegment(std::string_view segment) {
  const auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (segment.empty() || segment.size() > 64 || !alnum(segment[0])) return false;
  for (char c : segment.substr(1)) {
    if (!alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

bool validPath(std::string_view path) {
  constexpr std::string_view kExt = ".json";
  if (path.size() < kExt.size() || !path.ends_with(kExt)) return false;
  std::string_view parts[3];
  std::size_t count = 0;
  for (std::string_view rest = path;;) {
    const auto slash = rest.find('/');
    if (count == 3) return false;
    parts[count++] = rest.substr(0, slash);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (count < 2) return false;
  std::string_view& last = parts[count - 1];
  if (last.size() >= kExt.size() && last.ends_with(kExt)) last.remove_suffix(kExt.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (!matchSegment(parts[i]) || util::matchReservedName(parts[i])) return false;
  }
  return true;
}

std::string profilesRoot(const std::string& dir) {
  if (equalFoldToName(platform::baseName(dir), kProfilesDirName)) return dir;
  return platform::cleanPath(dir + platform::kPathSeparator + std::string(kProfilesDirName));
}

std::string version(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto digest = platform::sha256(bytes);
  std::string out(16, '0');
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

bool validContent(std::string_view bytes) {
  return json::valid(bytes) && json::validUtf8(bytes);
}

}  // namespace kelvane::share
