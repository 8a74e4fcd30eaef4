// The one UTF-8 decoder: well-formed sequences as RFC 3629 defines them (no
// overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvane::util {

// Length of the well-formed sequence that starts at p, or 0 when the byte at
// p does not begin one. p < end.
constexpr std::size_t utf8SequenceLength(const unsigned char* p,
                                         const unsigned char* end) noexcept {
  const unsigned char c = *p;
  if (c < 0x80) return 1;
  const std::ptrdiff_t avail = end - p;
  const auto tail = [](unsigned char b) { return (b & 0xc0) == 0x80; };
  if (c < 0xc2) return 0;
  if (c < 0xe0) return avail >= 2 && tail(p[1]) ? 2 : 0;
  if (c < 0xf0) {
    if (avail < 3) return 0;
    const unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;  // overlong
    const unsigned char hi = c == 0xed ? 0x9f : 0xbf;  // surrogates
    return p[1] >= lo && p[1] <= hi && tail(p[2]) ? 3 : 0;
  }
  if (c < 0xf5) {
    if (avail < 4) return 0;
    const unsigned char lo = c == 0xf0 ? 0x90 : 0x80;  // overlong
    const unsigned char hi = c == 0xf4 ? 0x8f : 0xbf;  // above U+10FFFF
    return p[1] >= lo && p[1] <= hi && tail(p[2]) && tail(p[3]) ? 4 : 0;
  }
  return 0;
}

struct Rune {
  char32_t value = 0;
  std::size_t size = 0;  // bytes taken; 0 when `s` does not begin with a well-formed sequence
};

// The code point at the start of `s` (not empty).
inline Rune decodeRune(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = utf8SequenceLength(p, p + s.size());
  if (n == 0) return {};
  char32_t r = n == 1 ? p[0] : p[0] & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) r = (r << 6) | (p[i] & 0x3F);
  return {r, n};
}

}  // namespace kelvane::util
