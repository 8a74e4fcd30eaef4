#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "json/bytes.h"
#include "json/json.h"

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

enum class Field { Other, Op, ID, Path, Base, Data, Sync };

Field fieldOf(std::string_view key) noexcept {
  // No two names fold to the same text, so an exact match can't lose to a folded one.
  static constexpr std::array<std::pair<std::string_view, Field>, 6> kFields{{
      {"op", Field::Op},
      {"id", Field::ID},
      {"path", Field::Path},
      {"base", Field::Base},
      {"data", Field::Data},
      {"sync", Field::Sync},
  }};
  for (const auto& [name, field] : kFields) {
    if (nameFolds(key, name)) return field;
  }
  return Field::Other;
}

// Stores one member's value; false when its JSON type does not fit the field.
bool assign(ShareMsg& msg, Field field, const Byte* value, const Byte* valueEnd, const Byte* end) {
  const Byte first = *value;
  switch (field) {
    case Field::Other:
      return true;
    case Field::Op:
    case Field::Path: {
      if (first == 'n') return true;  // null keeps what is there
      if (first != '"') return false;
      std::string& text = field == Field::Op ? msg.Op : msg.Path;
      text.clear();
      decodeString(value + 1, end, text);
      return true;
    }
    case Field::ID: {
      if (first == 'n') return true;
      if (first != '-' && !kDigit[first]) return false;
      const auto* from = reinterpret_cast<const char*>(value);
      const auto* to = reinterpret_cast<const char*>(valueEnd);
      if (std::string_view(from, to).find_first_of(".eE") != std::string_view::npos) return false;
      std::int64_t id = 0;
      const auto [stop, error] = std::from_chars(from, to, id);
      if (error != std::errc{} || stop != to) return false;
      msg.ID = id;
      return true;
    }
    case Field::Base:
      if (first == 'n') {
        msg.Base.reset();
        return true;
      }
      if (first != '"') return false;
      msg.Base.emplace();
      decodeString(value + 1, end, *msg.Base);
      return true;
    case Field::Data:
      msg.Data.assign(reinterpret_cast<const char*>(value),
                      static_cast<std::size_t>(valueEnd - value));
      return true;
    case Field::Sync:
      if (first == 't' || first == 'f') {
        msg.Sync = first == 't';
        return true;
      }
      return first == 'n';
  }
  return false;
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

std::optional<std::vector<Member>> members(std::string_view text) {
  if (!valid(text)) return std::nullopt;
  std::vector<Member> out;
  const auto* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* const end = p + text.size();
  p = skipSpace(p, end);
  if (*p != '{') return out;
  p = skipSpace(p + 1, end);
  while (*p == '"') {
    Member& m = out.emplace_back();
    p = decodeString(p + 1, end, m.name);
    p = skipSpace(skipSpace(p, end) + 1, end);  // past the colon
    const Byte* valueEnd = skipValue(p, end);
    m.value =
        std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(valueEnd - p));
    p = skipSpace(valueEnd, end);
    if (*p == ',') p = skipSpace(p + 1, end);
  }
  return out;
}

std::string stringText(std::string_view value) {
  std::string out;
  if (value.size() < 2 || value.front() != '"') return out;
  const auto* p = reinterpret_cast<const Byte*>(value.data());
  decodeString(p + 1, p + value.size(), out);
  return out;
}

std::optional<ShareMsg> decodeShareMsg(std::string_view msg) {
  if (!valid(msg)) return std::nullopt;
  const auto* p = reinterpret_cast<const Byte*>(msg.data());
  const Byte* const end = p + msg.size();
  p = skipSpace(p, end);
  if (*p != '{') return std::nullopt;
  ShareMsg out;
  p = skipSpace(p + 1, end);
  std::string key;
  while (*p == '"') {
    key.clear();
    p = decodeString(p + 1, end, key);
    p = skipSpace(skipSpace(p, end) + 1, end);  // past the colon
    const Byte* valueEnd = skipValue(p, end);
    if (!assign(out, fieldOf(key), p, valueEnd, end)) return std::nullopt;
    p = skipSpace(valueEnd, end);
    if (*p == ',') p = skipSpace(p + 1, end);
  }
  if (out.Base && out.Base->empty()) out.Base.reset();
  return out;
}

}  // namespace kelvane::json
