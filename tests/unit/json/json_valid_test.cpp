#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/scanner.h"

namespace kelvane::json {
namespace {

using namespace std::literals;

struct ValidCase {
  std::string_view text;
  bool valid;
};

TEST(JsonValid, Grammar) {
  const std::vector<ValidCase> cases = {
      // Scalars and containers at the top.
      {"0", true},
      {"-0", true},
      {"-12.5E-3", true},
      {"1.5e+10", true},
      {"1E5", true},
      {"true", true},
      {"false", true},
      {"null", true},
      {R"("")", true},
      {"{}", true},
      {"[]", true},
      {R"({"a":[1,{"b":null},[]],"c":true,"d":false,"e":{}})", true},
      {R"([ 1 , "x" , { "k" : [ ] } ])", true},
      {" \t\r\n[\n]\r\n ", true},
      // Grammar only: these are not reasons to refuse.
      {R"({"a":1,"a":2})", true},
      {R"("\ud800")", true},
      {R"("\udc00\ud800")", true},
      {"\"\xff\xfe\"", true},
      {"\"\xed\xa0\x80\"", true},
      {"\"\xc0\xaf\"", true},
      {"\"\x7f\"", true},
      {"1e999999", true},
      {"-123456789012345678901234567890.5", true},
      {R"("\"\\\/\b\f\n\r\t\u00e9\uABCD")", true},
      // Nothing, or more than one value.
      {"", false},
      {" \t\r\n", false},
      {"\xef\xbb\xbf{}", false},
      {"{} {}", false},
      {"1 2", false},
      {"[1]]", false},
      {R"({"a":1}x)", false},
      {"\x00"sv, false},
      {"{}\x00"sv, false},
      // Whitespace is only these four.
      {"\v1", false},
      {"\f1", false},
      {"\xc2\xa0"
       "1",
       false},
      // Containers.
      {"[", false},
      {"]", false},
      {"[}", false},
      {"{]", false},
      {"[1,]", false},
      {"[,1]", false},
      {"[1 2]", false},
      {R"(["a""b"])", false},
      {"{,}", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({"a":})", false},
      {R"({"a"})", false},
      {"{a:1}", false},
      {"{1:1}", false},
      {"{'a':1}", false},
      {R"({"a":1 "b":2})", false},
      {R"([{"a":1]})", false},
      // Numbers.
      {"-", false},
      {"01", false},
      {"-01", false},
      {"1.", false},
      {".5", false},
      {"1.e5", false},
      {"1e", false},
      {"1e+", false},
      {"+1", false},
      {"0x1", false},
      {"1 .5", false},
      {"NaN", false},
      {"Infinity", false},
      {"-Infinity", false},
      // Literals.
      {"tru", false},
      {"truex", false},
      {"True", false},
      {"nul", false},
      {"nulll", false},
      {"fals", false},
      // Strings.
      {R"("abc)", false},
      {R"(")", false},
      {"\"a\x01"
       "b\"",
       false},
      {"\"\x1f\"", false},
      {"\"\t\"", false},
      {"\"\n\"", false},
      {"\"\x00\""sv, false},
      {R"("\a")", false},
      {R"("\x41")", false},
      {R"("\U0041")", false},
      {R"("\u12G4")", false},
      {R"("\u123")", false},
      {R"("\u123)", false},
      {R"("\)", false},
      {"'a'", false},
      {"\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid(c.text), c.valid) << '[' << c.text << ']';
  }
}

// String bodies are searched 16 bytes at a time: put the byte that matters at every offset
// around those blocks.
TEST(JsonValid, StringBytesAtEveryOffset) {
  struct Insert {
    std::string_view bytes;
    bool valid;
  };
  const std::vector<Insert> inserts = {
      {"\x01", false},   {"\x1f", false},        {"\x00"sv, false}, {"\\q", false},
      {"\\u00g", false}, {"\"", false},          {"\\n", true},     {"\\\"", true},
      {"\\\\", true},    {"\\u20AC", true},      {"\x7f", true},    {"\xff", true},
      {"\x80", true},    {"\xe2\x82\xac", true},
  };
  for (const auto& ins : inserts) {
    for (std::size_t before = 0; before < 40; ++before) {
      const std::string tail(before % 2 == 0 ? 0 : 20, 'b');  // ends in the byte loop or not
      const std::string text =
          "[\"" + std::string(before, 'a') + std::string(ins.bytes) + tail + "\"]";
      EXPECT_EQ(valid(text), ins.valid) << "offset " << before << " [" << text << ']';
    }
  }
}

TEST(JsonValid, TruncatedDocumentsAreInvalid) {
  const std::string doc =
      R"({"op":"write","id":-7,"path":"show/lower-third.json","data":{"t":"We\"l\u00e9come",)"
      R"("n":[1.5e3,true,false,null,{}],"s":""}})";
  ASSERT_TRUE(valid(doc));
  for (std::size_t n = 0; n < doc.size(); ++n) {
    EXPECT_FALSE(valid(std::string_view(doc).substr(0, n))) << n;
  }
}

TEST(JsonValid, DeepNestingNeverUsesTheCallStack) {
  constexpr std::size_t kDepth = 1'000'000;
  const std::string opened(kDepth, '[');
  EXPECT_FALSE(valid(opened));
  EXPECT_TRUE(valid(opened + std::string(kDepth, ']')));
  EXPECT_FALSE(valid(opened + std::string(kDepth - 1, ']')));
  EXPECT_FALSE(valid(opened + std::string(kDepth + 1, ']')));

  std::string objects;
  for (std::size_t i = 0; i < kDepth / 10; ++i) objects += R"({"k":)";
  objects += "0";
  objects += std::string(kDepth / 10, '}');
  EXPECT_TRUE(valid(objects));
}

// The kinds of open containers are kept as bits in 64-bit words: a closing bracket of the
// wrong kind must be caught at any depth, across word boundaries.
TEST(JsonValid, MixedNestingClosesWithTheMatchingKind) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 20; ++round) {
    const std::size_t depth = 1 + rng() % 300;
    std::string open;
    std::string closers;
    for (std::size_t i = 0; i < depth; ++i) {
      const bool object = (rng() & 1U) != 0;
      open += object ? R"({"k":)" : "[";
      closers.insert(closers.begin(), object ? '}' : ']');
    }
    open += '1';
    ASSERT_TRUE(valid(open + closers)) << open << closers;
    for (std::size_t i = 0; i < closers.size(); ++i) {
      std::string wrong = closers;
      wrong[i] = wrong[i] == '}' ? ']' : '}';
      EXPECT_FALSE(valid(open + wrong)) << "depth " << depth << " closer " << i;
    }
  }
}

TEST(JsonValid, LargeStringHeavyDocument) {
  std::string doc = "[";
  for (int i = 0; i < 2000; ++i) {
    if (i != 0) doc += ',';
    doc += '"' + std::string(1000 + i % 37, 'x') + "\\n\xc3\xa9\"";
  }
  doc += ']';
  EXPECT_TRUE(valid(doc));
  doc[doc.size() / 2] = '\x02';
  EXPECT_FALSE(valid(doc));
}

struct Utf8Case {
  std::string_view bytes;
  bool valid;
};

TEST(JsonValidUtf8, Rfc3629Boundaries) {
  const std::vector<Utf8Case> cases = {
      {"", true},
      {"plain ASCII \x7f", true},
      {"\x00"sv, true},
      {"\xc2\x80", true},          // U+0080
      {"\xdf\xbf", true},          // U+07FF
      {"\xe0\xa0\x80", true},      // U+0800
      {"\xed\x9f\xbf", true},      // U+D7FF
      {"\xee\x80\x80", true},      // U+E000
      {"\xef\xbf\xbf", true},      // U+FFFF
      {"\xf0\x90\x80\x80", true},  // U+10000
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xc0\x80", false},         // overlong
      {"\xc1\xbf", false},
      {"\xe0\x9f\xbf", false},
      {"\xf0\x8f\xbf\xbf", false},
      {"\xed\xa0\x80", false},  // U+D800
      {"\xed\xbf\xbf", false},  // U+DFFF
      {"\xf4\x90\x80\x80", false},
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\xfe", false},
      {"\x80", false},
      {"\xbf", false},
      {"\xc2", false},
      {"\xe2\x82", false},
      {"\xf0\x9f\x98", false},
      {"\xc2\x41", false},
      {"\xe2\x28\xa1", false},
      {"\xe2\x82\xac\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validUtf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
  }
}

TEST(JsonValidUtf8, SequencesAtEveryOffset) {
  const std::vector<Utf8Case> sequences = {
      {"\xc3\xa9", true},          {"\xe2\x82\xac", true},  {"\xf0\x9f\x98\x80", true},
      {"\xe2\x82", false},         {"\xed\xa0\x80", false}, {"\xf0\x9f\x98", false},
      {"\xf4\x90\x80\x80", false}, {"\x80", false},
  };
  for (const auto& seq : sequences) {
    for (std::size_t before = 0; before < 40; ++before) {
      const std::string tail(before % 3 == 0 ? 0 : 25, 'z');
      const std::string text = std::string(before, 'a') + std::string(seq.bytes) + tail;
      EXPECT_EQ(validUtf8(text), seq.valid) << "offset " << before;
    }
  }
  // Long runs of multi-byte characters, with one fault near the end.
  std::string cjk;
  for (int i = 0; i < 1000; ++i) cjk += "\xe6\x97\xa5";
  EXPECT_TRUE(validUtf8(cjk));
  cjk[cjk.size() - 2] = 'x';
  EXPECT_FALSE(validUtf8(cjk));
}

}  // namespace
}  // namespace kelvane::json
