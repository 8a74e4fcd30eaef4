#include "json/writer.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/bytes.h"

namespace kelvane::json {

namespace {

// U+2028 and U+2029 end a line in JavaScript source, so they never go out raw.
bool lineSeparator(const detail::Byte* p, std::size_t n) noexcept {
  return n == 3 && p[0] == 0xe2 && p[1] == 0x80 && (p[2] & 0xfe) == 0xa8;
}

}  // namespace

void jsonStr(std::string& out, std::string_view text) {
  using detail::Byte;
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  const auto* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* const end = p + text.size();
  const Byte* run = p;  // start of the bytes that go out unchanged
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (;;) {
    p = detail::findFirst<detail::WriteStop>(p, end);
    if (p == end) break;
    const Byte c = *p;
    if (c >= 0x80) {
      // Stay on the byte loop through a run of multi-byte characters.
      std::size_t n = detail::utf8SequenceLength(p, end);
      while (n != 0 && !lineSeparator(p, n)) {
        p += n;
        if (p == end || *p < 0x80) break;
        n = detail::utf8SequenceLength(p, end);
      }
      if (p == end || *p < 0x80) continue;
      detail::appendBytes(out, run, p);
      if (n != 0) {
        out += p[2] == 0xa8 ? "\\u2028" : "\\u2029";
        p += 3;
      } else {
        out += detail::kReplacement;
        ++p;
      }
      run = p;
      continue;
    }
    detail::appendBytes(out, run, p);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:  // other controls, and < > & so that the text is safe inside HTML
        out += "\\u00";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0xf];
        break;
    }
    run = ++p;
  }
  detail::appendBytes(out, run, end);
  out += '"';
}

void jsonNum(std::string& out, std::int64_t n) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, result.ptr);
}

std::string jsonNum(std::int64_t n) {
  std::string out;
  jsonNum(out, n);
  return out;
}

}  // namespace kelvane::json
