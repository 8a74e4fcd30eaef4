#include "json/scanner.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/bytes.h"

namespace kelvane::json {

namespace {

using detail::Byte;
using detail::ByteTable;
using detail::findFirst;
using detail::makeTable;
using detail::utf8SequenceLength;

constexpr ByteTable kSpace =
    makeTable([](int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
constexpr ByteTable kDigit = makeTable([](int c) { return c >= '0' && c <= '9'; });
constexpr ByteTable kHex = makeTable([](int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
});
// Bytes that may follow a number or literal in a valid text.
constexpr ByteTable kScalarEnd = makeTable([](int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '}' || c == ']';
});

const Byte* skipSpace(const Byte* p, const Byte* end) noexcept {
  while (p != end && kSpace[*p]) ++p;
  return p;
}

const Byte* skipDigits(const Byte* p, const Byte* end) noexcept {
  while (p != end && kDigit[*p]) ++p;
  return p;
}

// The kinds of the open containers, one bit each, so that nesting depth costs the input
// size / 8 at worst and never the call stack. The first 64 levels need no allocation.
class KindStack {
 public:
  bool empty() const noexcept { return depth_ == 0; }
  bool inObject() const noexcept {
    const std::size_t i = depth_ - 1;
    const std::uint64_t word = i < 64 ? first_ : deep_[i / 64 - 1];
    return ((word >> (i % 64)) & 1U) != 0;
  }
  void push(bool object) {
    const std::size_t index = depth_ / 64;
    if (index > deep_.size()) deep_.push_back(0);
    std::uint64_t& word = index == 0 ? first_ : deep_[index - 1];
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    word = object ? (word | bit) : (word & ~bit);
    ++depth_;
  }
  void pop() noexcept { --depth_; }

 private:
  std::uint64_t first_ = 0;
  std::vector<std::uint64_t> deep_;
  std::size_t depth_ = 0;
};

// p: just after an opening quote. Returns the position after the closing quote, or null.
const Byte* scanString(const Byte* p, const Byte* end) noexcept {
  for (;;) {
    p = findFirst<detail::StringStop>(p, end);
    if (p == end) return nullptr;
    if (*p == '"') return p + 1;
    if (*p != '\\' || ++p == end) return nullptr;  // raw control byte, or text ends
    switch (*p) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p;
        break;
      case 'u':
        if (end - p < 5 || !kHex[p[1]] || !kHex[p[2]] || !kHex[p[3]] || !kHex[p[4]]) {
          return nullptr;
        }
        p += 5;
        break;
      default:
        return nullptr;
    }
  }
}

// A member name and its colon; p: at the name. Returns the position of the value, or null.
const Byte* scanName(const Byte* p, const Byte* end) noexcept {
  if (p == end || *p != '"') return nullptr;
  p = scanString(p + 1, end);
  if (p == nullptr) return nullptr;
  p = skipSpace(p, end);
  if (p == end || *p != ':') return nullptr;
  return skipSpace(p + 1, end);
}

const Byte* scanNumber(const Byte* p, const Byte* end) noexcept {
  if (*p == '-' && ++p == end) return nullptr;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    p = skipDigits(p + 1, end);
  } else {
    return nullptr;
  }
  if (p != end && *p == '.') {
    const Byte* digits = ++p;
    p = skipDigits(p, end);
    if (p == digits) return nullptr;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    if (++p != end && (*p == '+' || *p == '-')) ++p;
    const Byte* digits = p;
    p = skipDigits(p, end);
    if (p == digits) return nullptr;
  }
  return p;
}

const Byte* scanWord(const Byte* p, const Byte* end, std::string_view word) noexcept {
  if (static_cast<std::size_t>(end - p) < word.size() ||
      std::memcmp(p, word.data(), word.size()) != 0) {
    return nullptr;
  }
  return p + word.size();
}

// ---- Walking a text that valid() accepted: no checks left but the ones that steer. ----

// p: just after an opening quote. Returns the position after the closing quote.
const Byte* skipString(const Byte* p, const Byte* end) noexcept {
  for (;;) {
    p = findFirst<detail::QuoteStop>(p, end);
    if (*p == '"') return p + 1;
    p += 2;  // the escape's first two bytes; \u's hex digits are ordinary bytes
  }
}

// p: at a value. Returns the position just after it.
const Byte* skipValue(const Byte* p, const Byte* end) noexcept {
  if (*p == '"') return skipString(p + 1, end);
  if (*p != '{' && *p != '[') {
    while (p != end && !kScalarEnd[*p]) ++p;
    return p;
  }
  std::size_t depth = 0;
  for (;;) {
    p = findFirst<detail::BracketStop>(p, end);
    const Byte c = *p++;
    if (c == '"') {
      p = skipString(p, end);
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (--depth == 0) {
      return p;
    }
  }
}

unsigned hexValue(Byte c) noexcept {
  if (c <= '9') return c - '0';
  return (c | 0x20U) - 'a' + 10;
}

unsigned hex4(const Byte* p) noexcept {
  return hexValue(p[0]) << 12 | hexValue(p[1]) << 8 | hexValue(p[2]) << 4 | hexValue(p[3]);
}

void appendUtf8(std::string& out, unsigned cp) {
  const auto byte = [](unsigned v) { return static_cast<char>(v); };
  if (cp < 0x80) {
    out += byte(cp);
  } else if (cp < 0x800) {
    out += byte(0xc0 | cp >> 6);
    out += byte(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += byte(0xe0 | cp >> 12);
    out += byte(0x80 | (cp >> 6 & 0x3f));
    out += byte(0x80 | (cp & 0x3f));
  } else {
    out += byte(0xf0 | cp >> 18);
    out += byte(0x80 | (cp >> 12 & 0x3f));
    out += byte(0x80 | (cp >> 6 & 0x3f));
    out += byte(0x80 | (cp & 0x3f));
  }
}

// p: just after the backslash. Appends the escaped character and returns what follows.
// A surrogate escape that does not pair with the next escape becomes U+FFFD on its own;
// that next escape is decoded by itself.
const Byte* decodeEscape(const Byte* p, const Byte* end, std::string& out) {
  switch (*p) {
    case 'b':
      out += '\b';
      return p + 1;
    case 'f':
      out += '\f';
      return p + 1;
    case 'n':
      out += '\n';
      return p + 1;
    case 'r':
      out += '\r';
      return p + 1;
    case 't':
      out += '\t';
      return p + 1;
    case 'u':
      break;
    default:  // " \ /
      out += static_cast<char>(*p);
      return p + 1;
  }
  unsigned cp = hex4(p + 1);
  p += 5;
  if (cp >= 0xd800 && cp <= 0xdfff) {
    const unsigned high = cp;
    cp = 0xfffd;
    if (high <= 0xdbff && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
      const unsigned low = hex4(p + 2);
      if (low >= 0xdc00 && low <= 0xdfff) {
        cp = 0x10000 + ((high - 0xd800) << 10) + (low - 0xdc00);
        p += 6;
      }
    }
  }
  appendUtf8(out, cp);
  return p;
}

// p: just after an opening quote. Appends the string's text with escapes decoded and each
// byte that does not begin well-formed UTF-8 replaced by U+FFFD; returns the position after
// the closing quote.
const Byte* decodeString(const Byte* p, const Byte* end, std::string& out) {
  const Byte* run = p;
  for (;;) {
    p = findFirst<detail::DecodeStop>(p, end);
    if (*p == '"') {
      detail::appendBytes(out, run, p);
      return p + 1;
    }
    if (*p == '\\') {
      detail::appendBytes(out, run, p);
      p = decodeEscape(p + 1, end, out);
      run = p;
      continue;
    }
    if (const std::size_t n = utf8SequenceLength(p, end); n != 0) {
      p += n;
      continue;
    }
    detail::appendBytes(out, run, p);
    out += detail::kReplacement;
    run = ++p;
  }
}

enum class Walk : std::uint8_t { done, stopped, notObject };

// Walks the members of a text that valid() accepted: `name` holds each member's decoded
// name while `visit` gets its value's text; stops early when `visit` returns false.
template <class Visit>
Walk walkObject(std::string_view text, std::string& name, const Visit& visit) {
  const auto* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* const end = p + text.size();
  p = skipSpace(p, end);
  if (*p != '{') return Walk::notObject;
  p = skipSpace(p + 1, end);
  while (*p == '"') {
    name.clear();
    p = decodeString(p + 1, end, name);
    p = skipSpace(skipSpace(p, end) + 1, end);  // past the colon
    const Byte* valueEnd = skipValue(p, end);
    if (!visit(std::string_view(reinterpret_cast<const char*>(p),
                                static_cast<std::size_t>(valueEnd - p)))) {
      return Walk::stopped;
    }
    p = skipSpace(valueEnd, end);
    if (*p == ',') p = skipSpace(p + 1, end);
  }
  return Walk::done;
}

}  // namespace

bool nameFolds(std::string_view key, std::string_view lowerName) noexcept {
  std::size_t i = 0;
  for (const char name : lowerName) {
    if (i == key.size()) return false;
    const auto c = static_cast<Byte>(key[i]);
    const auto want = static_cast<Byte>(name);
    if (c >= 'A' && c <= 'Z' ? c + ('a' - 'A') == want : c == want) {
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xc5\xbf") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xe2\x84\xaa") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

bool valid(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* const end = p + text.size();
  KindStack open;
  p = skipSpace(p, end);
  for (;;) {
    // At a value.
    if (p == end) return false;
    switch (*p) {
      case '{':
        p = skipSpace(p + 1, end);
        if (p != end && *p == '}') {
          ++p;
          break;
        }
        open.push(true);
        p = scanName(p, end);
        if (p == nullptr) return false;
        continue;
      case '[':
        p = skipSpace(p + 1, end);
        if (p != end && *p == ']') {
          ++p;
          break;
        }
        open.push(false);
        continue;
      case '"':
        p = scanString(p + 1, end);
        break;
      case 't':
        p = scanWord(p, end, "true");
        break;
      case 'f':
        p = scanWord(p, end, "false");
        break;
      case 'n':
        p = scanWord(p, end, "null");
        break;
      default:
        p = scanNumber(p, end);
        break;
    }
    if (p == nullptr) return false;
    // After a value: close containers until a comma leads to the next value.
    for (;;) {
      p = skipSpace(p, end);
      if (open.empty()) return p == end;
      if (p == end) return false;
      const bool object = open.inObject();
      if (*p == ',') {
        p = skipSpace(p + 1, end);
        if (object) {
          p = scanName(p, end);
          if (p == nullptr) return false;
        }
        break;
      }
      const Byte closer = object ? '}' : ']';
      if (*p != closer) return false;
      open.pop();
      ++p;
    }
  }
}

bool validUtf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const Byte*>(bytes.data());
  const Byte* const end = p + bytes.size();
  while (p != end) {
#if KELVANE_JSON_SSE2
    if (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (high == 0) {
        p += 16;
        continue;
      }
      p += std::countr_zero(high);
    }
#else
    if (end - p >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p, sizeof word);
      if ((word & 0x8080808080808080U) == 0) {
        p += 8;
        continue;
      }
    }
#endif
    if (*p < 0x80) {
      ++p;
      continue;
    }
    // Stay on the byte loop through a run of multi-byte characters.
    while (p != end && *p >= 0x80) {
      const std::size_t n = utf8SequenceLength(p, end);
      if (n == 0) return false;
      p += n;
    }
  }
  return true;
}

bool eachMember(std::string_view text,
                const std::function<bool(const std::string& name, std::string_view value)>& visit) {
  if (!valid(text)) return false;
  std::string name;
  return walkObject(text, name, [&](std::string_view value) { return visit(name, value); }) ==
         Walk::done;
}

std::optional<std::vector<Member>> members(std::string_view text) {
  if (!valid(text)) return std::nullopt;
  std::vector<Member> out;
  std::string name;
  walkObject(text, name, [&](std::string_view value) {
    out.push_back(Member{std::move(name), value});
    name.clear();
    return true;
  });
  return out;
}

std::string stringText(std::string_view value) {
  std::string out;
  if (value.size() < 2 || value.front() != '"') return out;
  const auto* p = reinterpret_cast<const Byte*>(value.data());
  decodeString(p + 1, p + value.size(), out);
  return out;
}

}  // namespace kelvane::json
