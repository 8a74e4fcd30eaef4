#include "app/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::app {
namespace {

std::string utf8(char32_t r) {
  std::string s;
  if (r < 0x80) {
    s.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (r >> 6)));
    s.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (r >> 12)));
    s.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (r >> 18)));
    s.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
  return s;
}

// Only what the Unicode graphic categories (L, M, N, P, S) and the ASCII
// space cover is written raw; everything else becomes an escape wide enough
// for the whole code point.
TEST(QuotedText, EscapesExactlyWhatDoesNotPrint) {
  struct Case {
    const char* what;
    char32_t rune;
    std::string out;  // between the quotes
  };
  const std::vector<Case> cases = {
      {"ASCII space", 0x20, " "},
      {"tilde, last printable ASCII", 0x7E, "~"},
      {"NUL", 0x00, "\\x00"},
      {"escape", 0x1B, "\\x1b"},
      {"delete", 0x7F, "\\x7f"},
      {"newline keeps its short escape", '\n', "\\n"},
      {"tab keeps its short escape", '\t', "\\t"},
      {"quote", '"', "\\\""},
      {"backslash", '\\', "\\\\"},
      {"C1 control NEL", 0x85, "\\u0085"},
      {"no-break space (Zs)", 0xA0, "\\u00a0"},
      {"inverted exclamation (Po)", 0xA1, utf8(0xA1)},
      {"soft hyphen (Cf)", 0xAD, "\\u00ad"},
      {"registered sign (So)", 0xAE, utf8(0xAE)},
      {"combining acute (Mn)", 0x301, utf8(0x301)},
      {"unassigned (Cn)", 0x378, "\\u0378"},
      {"Arabic letter mark (Cf)", 0x61C, "\\u061c"},
      {"Devanagari visarga (Mc)", 0x903, utf8(0x903)},
      {"Ogham space mark (Zs)", 0x1680, "\\u1680"},
      {"en quad (Zs)", 0x2000, "\\u2000"},
      {"zero width space (Cf)", 0x200B, "\\u200b"},
      {"line separator (Zl)", 0x2028, "\\u2028"},
      {"paragraph separator (Zp)", 0x2029, "\\u2029"},
      {"combining enclosing circle (Me)", 0x20DD, utf8(0x20DD)},
      {"ideographic space (Zs)", 0x3000, "\\u3000"},
      {"first CJK ideograph", 0x4E00, utf8(0x4E00)},
      {"last Hangul syllable", 0xD7A3, utf8(0xD7A3)},
      {"unassigned after Hangul", 0xD7A4, "\\ud7a4"},
      {"private use (Co)", 0xE000, "\\ue000"},
      {"byte order mark (Cf)", 0xFEFF, "\\ufeff"},
      {"replacement character (So)", 0xFFFD, utf8(0xFFFD)},
      {"noncharacter", 0xFFFF, "\\uffff"},
      {"Linear B syllable, first plane 1 letter", 0x10000, utf8(0x10000)},
      {"mathematical bold A (Lu)", 0x1D400, utf8(0x1D400)},
      {"grinning face (So)", 0x1F600, utf8(0x1F600)},
      {"last of CJK extension B", 0x2A6DF, utf8(0x2A6DF)},
      {"unassigned after CJK extension B", 0x2A6E0, "\\U0002a6e0"},
      {"language tag (Cf)", 0xE0001, "\\U000e0001"},
      {"variation selector 17 (Mn)", 0xE0100, utf8(0xE0100)},
      {"plane 15 private use", 0xF0000, "\\U000f0000"},
      {"plane 16 private use", 0x10FFFD, "\\U0010fffd"},
      {"highest code point", 0x10FFFF, "\\U0010ffff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quotedText(utf8(c.rune)), "\"" + c.out + "\"") << c.what;
  }
}

// Bytes that are not valid UTF-8 are written one by one as \x escapes, and
// decoding resumes at the next byte.
TEST(QuotedText, EscapesEachByteOfInvalidUtf8) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;  // between the quotes
  };
  const std::vector<Case> cases = {
      {"byte never used", "bad\xff", "bad\\xff"},
      {"lone continuation byte", "\x80", "\\x80"},
      {"lead byte at the end", "a\xc3", "a\\xc3"},
      {"truncated 3-byte sequence", "\xe4\xb8", "\\xe4\\xb8"},
      {"truncated 4-byte sequence before ASCII", "\xf0\x9f\x98x", "\\xf0\\x9f\\x98x"},
      {"truncated sequence before a valid one", "\xf0\x9f\xe4\xb8\x80", "\\xf0\\x9f\xe4\xb8\x80"},
      {"overlong slash, 2 bytes", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong DEL, 2 bytes", "\xc1\xbf", "\\xc1\\xbf"},
      {"overlong slash, 3 bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"overlong slash, 4 bytes", "\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
      {"high surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"low surrogate", "\xed\xbf\xbf", "\\xed\\xbf\\xbf"},
      {"surrogate pair, each half encoded", "\xed\xa0\xbd\xed\xb8\x80",
       "\\xed\\xa0\\xbd\\xed\\xb8\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"5-byte lead", "\xf8\x88\x80\x80\x80", "\\xf8\\x88\\x80\\x80\\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quotedText(c.in), "\"" + c.out + "\"") << c.what;
  }
}

// The code point of one escape of quotedText's output, nullopt when `body` is
// not exactly one escape with lowercase hex digits.
std::optional<char32_t> unescape(std::string_view body) {
  if (body.size() < 2 || body[0] != '\\') return std::nullopt;
  const std::size_t digits = body[1] == 'x' ? 2 : body[1] == 'u' ? 4 : body[1] == 'U' ? 8 : 0;
  if (digits == 0 || body.size() != 2 + digits) return std::nullopt;
  char32_t r = 0;
  for (const char c : body.substr(2)) {
    if (c >= '0' && c <= '9') {
      r = r * 16 + static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      r = r * 16 + static_cast<char32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return r;
}

// Every code point comes back whole: raw, or as an escape whose width fits it
// (never a code point above U+FFFF cut to four digits).
TEST(QuotedText, EveryCodePointSurvivesQuoting) {
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    if (r == '"' || r == '\\' || r == '\a' || r == '\b' || r == '\f' || r == '\n' || r == '\r' ||
        r == '\t' || r == '\v') {
      continue;
    }
    const std::string in = utf8(r);
    const std::string quoted = quotedText(in);
    ASSERT_GE(quoted.size(), 2u);
    const std::string body = quoted.substr(1, quoted.size() - 2);
    if (body == in) continue;
    const auto back = unescape(body);
    ASSERT_TRUE(back && *back == r)
        << std::hex << "U+" << static_cast<std::uint32_t>(r) << " as " << body;
    const char kind = r < 0x80 ? 'x' : r < 0x10000 ? 'u' : 'U';
    ASSERT_EQ(body[1], kind) << std::hex << "U+" << static_cast<std::uint32_t>(r);
  }
}

TEST(LogFormat, QuotesLikeGoAndPrefixesLocalTime) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"C:\\Profiles", "\"C:\\\\Profiles\""},
      {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\""},
      {"Müller/Überlagerung", "\"Müller/Überlagerung\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\u2028", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quotedText(c.in), c.out) << c.in;

  const std::string prefix = logPrefix(std::chrono::system_clock::now());
  ASSERT_EQ(prefix.size(), 20u);
  for (std::size_t i : {4u, 7u}) EXPECT_EQ(prefix[i], '/');
  for (std::size_t i : {13u, 16u}) EXPECT_EQ(prefix[i], ':');
  EXPECT_EQ(prefix[10], ' ');
  EXPECT_EQ(prefix[19], ' ');
}

}  // namespace
}  // namespace kelvane::app
