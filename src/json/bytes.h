// Internal to json/: byte classes, a SIMD-assisted search for the first byte of a class,
// and UTF-8 sequence checks shared by the scanner and the writer.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/utf8.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define KELVANE_JSON_SSE2 1
#else
#define KELVANE_JSON_SSE2 0
#endif

namespace kelvane::json::detail {

using Byte = unsigned char;
using ByteTable = std::array<bool, 256>;

template <class Pred>
constexpr ByteTable makeTable(Pred pred) {
  ByteTable table{};
  for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = pred(c);
  return table;
}

#if KELVANE_JSON_SSE2
inline __m128i eq(__m128i v, char c) {
  return _mm_cmpeq_epi8(v, _mm_set1_epi8(c));
}
// Lanes holding a byte below 0x20 (unsigned compare through min).
inline __m128i control(__m128i v) {
  return _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
}
#endif

// Each class names the bytes that stop a bulk run, as a table and as a SIMD lane mask
// (only the top bit of each lane is read).

// Inside a string being validated: the end quote, an escape, or a raw control byte.
struct StringStop {
  static constexpr ByteTable kTable =
      makeTable([](int c) { return c == '"' || c == '\\' || c < 0x20; });
#if KELVANE_JSON_SSE2
  static __m128i simd(__m128i v) {
    return _mm_or_si128(_mm_or_si128(eq(v, '"'), eq(v, '\\')), control(v));
  }
#endif
};

// Inside a string of an already validated text, when only its end matters.
struct QuoteStop {
  static constexpr ByteTable kTable = makeTable([](int c) { return c == '"' || c == '\\'; });
#if KELVANE_JSON_SSE2
  static __m128i simd(__m128i v) {
    return _mm_or_si128(eq(v, '"'), eq(v, '\\'));
  }
#endif
};

// Inside a string being decoded: non-ASCII bytes need a UTF-8 check.
struct DecodeStop {
  static constexpr ByteTable kTable =
      makeTable([](int c) { return c == '"' || c == '\\' || c >= 0x80; });
#if KELVANE_JSON_SSE2
  static __m128i simd(__m128i v) {
    return _mm_or_si128(_mm_or_si128(eq(v, '"'), eq(v, '\\')), v);
  }
#endif
};

// Skipping a container of an already validated text: only strings and brackets matter.
struct BracketStop {
  static constexpr ByteTable kTable =
      makeTable([](int c) { return c == '"' || c == '{' || c == '[' || c == '}' || c == ']'; });
#if KELVANE_JSON_SSE2
  static __m128i simd(__m128i v) {
    const __m128i open = _mm_or_si128(eq(v, '{'), eq(v, '['));
    const __m128i close = _mm_or_si128(eq(v, '}'), eq(v, ']'));
    return _mm_or_si128(_mm_or_si128(open, close), eq(v, '"'));
  }
#endif
};

// Writing a string: everything but plain printable ASCII needs a look.
struct WriteStop {
  static constexpr ByteTable kTable = makeTable([](int c) {
    return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  });
#if KELVANE_JSON_SSE2
  static __m128i simd(__m128i v) {
    const __m128i quoting = _mm_or_si128(eq(v, '"'), eq(v, '\\'));
    const __m128i html = _mm_or_si128(_mm_or_si128(eq(v, '<'), eq(v, '>')), eq(v, '&'));
    return _mm_or_si128(_mm_or_si128(quoting, html), _mm_or_si128(control(v), v));
  }
#endif
};

// First byte in [p, end) of class Stop, or end.
template <class Stop>
inline const Byte* findFirst(const Byte* p, const Byte* end) noexcept {
#if KELVANE_JSON_SSE2
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(Stop::simd(v)));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p != end && !Stop::kTable[*p]) ++p;
  return p;
}

using util::utf8SequenceLength;

inline constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

inline void appendBytes(std::string& out, const Byte* from, const Byte* to) {
  out.append(reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from));
}

}  // namespace kelvane::json::detail
