// Checks the validity checks against simdjson where both must agree: valid UTF-8 inputs
// without surrogate escapes or numbers beyond a double, nested less deep than simdjson's limit.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/scanner.h"

namespace kelvane::json {
namespace {

bool simdjsonValid(std::string_view text) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  return parser.parse(padded).error() == simdjson::SUCCESS;
}

// Inputs where the two checks are allowed to differ by design.
bool outsideCommonGround(std::string_view text) {
  if (!simdjson::validate_utf8(text)) return true;
  for (std::size_t i = 0; i + 3 < text.size(); ++i) {
    if (text[i] == '\\' && text[i + 1] == 'u' && (text[i + 2] | 0x20) == 'd') return true;
  }
  // Numbers with more digits than a double holds, or exponents beyond its range; text inside
  // strings is passed over roughly, which at worst leaves out a mutated text needlessly.
  std::size_t digits = 0;
  bool exponent = false;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      digits = 0;
      exponent = false;
    } else if (c >= '0' && c <= '9') {
      if (++digits > (exponent ? 2U : 15U)) return true;
    } else {
      if (c == 'e' || c == 'E') {
        exponent = true;
      } else if (c != '+' && c != '-') {
        exponent = false;
      }
      digits = 0;
    }
  }
  return false;
}

constexpr std::string_view kSeeds[] = {
    R"({"op":"write","id":7,"path":"show/lower-third.json","base":"09de500b6ed5e464","data":{"title":"Welcome","size":2}})",
    R"([1,-0,0.5,-12.5e-3,1E+5,true,false,null,"",{},[],[{}],{"a":[]}])",
    " \t\r\n{ \"k\" : [ \"v\" , 1 ] , \"k\" : { } }\n",
    R"("esc \" \\ \/ \b \f \n \r \t \u00e9 \u20AC \u0000 end")",
    "{\"caf\xc3\xa9\":\"\xe2\x82\xac \xf0\x9f\x98\x80\",\"x\":\"\x7f\"}",
    R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[{"deep":true}]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]])",
    "12345",
    "\"a string that is longer than one sixteen-byte block of the scanner\"",
};

TEST(JsonDifferential, HandWrittenTexts) {
  const std::vector<std::string_view> texts = {
      "",
      " ",
      "{}",
      "[]",
      "0",
      "-",
      "01",
      "1.",
      ".1",
      "1e",
      "1e+",
      "+1",
      "1 2",
      "[1,]",
      "[,]",
      "{,}",
      R"({"a":1,})",
      R"({"a"})",
      R"({"a":})",
      "{1:2}",
      "[1 2]",
      "tru",
      "nulll",
      "True",
      "\"\x01\"",
      "\"\x1f\"",
      "\"\t\"",
      R"("\a")",
      R"("\u12g4")",
      R"("\u123")",
      "[}",
      "{]",
      "[\"a\"\"b\"]",
      "{}x",
      "\xef\xbb\xbf{}",
      "\v0",
      "\f0",
      "\"\x7f\"",
      R"({"a":1,"a":2})",
      R"([-0.0e-0])",
      "[[[]]]",
      "[[[]]",
      "[[]]]",
      "\"\\\"",
      "\"\\\\\"",
  };
  for (const auto text : texts) {
    ASSERT_FALSE(outsideCommonGround(text)) << text;
    EXPECT_EQ(valid(text), simdjsonValid(text)) << '[' << text << ']';
  }
}

// Every prefix, every one-byte deletion and a set of one-byte substitutions of each seed.
TEST(JsonDifferential, MutatedTexts) {
  const std::string_view replacements = "{}[],:\"\\0-.etnfa \x01";
  const auto check = [](const std::string& text) {
    if (outsideCommonGround(text)) return;
    EXPECT_EQ(valid(text), simdjsonValid(text)) << '[' << text << ']';
  };
  for (const auto seed : kSeeds) {
    const std::string s(seed);
    ASSERT_TRUE(valid(s)) << s;
    ASSERT_FALSE(outsideCommonGround(s)) << s;
    for (std::size_t i = 0; i <= s.size(); ++i) check(s.substr(0, i));
    for (std::size_t i = 0; i < s.size(); ++i) check(s.substr(0, i) + s.substr(i + 1));
    for (std::size_t i = 0; i < s.size(); ++i) {
      for (const char r : replacements) {
        std::string t = s;
        t[i] = r;
        check(t);
      }
    }
  }
}

TEST(JsonDifferential, Utf8ShortSequencesExhaustively) {
  std::string two(2, '\0');
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      two[0] = static_cast<char>(a);
      two[1] = static_cast<char>(b);
      ASSERT_EQ(validUtf8(two), simdjson::validate_utf8(two)) << a << ' ' << b;
    }
  }
  std::string three(3, '\0');
  for (int a = 0xc0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c = 0; c < 256; ++c) {
        three[0] = static_cast<char>(a);
        three[1] = static_cast<char>(b);
        three[2] = static_cast<char>(c);
        ASSERT_EQ(validUtf8(three), simdjson::validate_utf8(three)) << a << ' ' << b << ' ' << c;
      }
    }
  }
  const std::vector<int> tails = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0xbf, 0xc0, 0xff};
  std::string four(4, '\0');
  for (int a = 0xf0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (const int c : tails) {
        for (const int d : tails) {
          four = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                  static_cast<char>(d)};
          ASSERT_EQ(validUtf8(four), simdjson::validate_utf8(four)) << a << ' ' << b;
        }
      }
    }
  }
}

TEST(JsonDifferential, Utf8RandomTexts) {
  const std::vector<std::string_view> pieces = {"a",
                                                "0123456789abcdefghij",
                                                "\xc3\xa9",
                                                "\xe2\x82\xac",
                                                "\xf0\x9f\x98\x80",
                                                "\xef\xbf\xbf",
                                                "\xf4\x8f\xbf\xbf",
                                                "\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5"};
  std::mt19937 rng(99);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t n = rng() % 30;
    for (std::size_t i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    if (!text.empty() && rng() % 2 == 0) text[rng() % text.size()] = static_cast<char>(rng());
    EXPECT_EQ(validUtf8(text), simdjson::validate_utf8(text)) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace kelvane::json
