#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/scanner.h"
#include "json/writer.h"

namespace kelvane::json {
namespace {

using namespace std::literals;

std::string str(std::string_view text) {
  std::string out;
  jsonStr(out, text);
  return out;
}

struct WriteCase {
  std::string_view text;
  std::string_view json;
};

TEST(JsonWriter, StringEscapes) {
  const std::vector<WriteCase> cases = {
      {"", R"("")"},
      {"plain text / with slash", R"("plain text / with slash")"},
      {R"(D:\Streaming\Shared)", R"("D:\\Streaming\\Shared")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x00\x01\x0b\x0e\x1f"sv, R"("\u0000\u0001\u000b\u000e\u001f")"},
      {"<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f ~ '", "\"\x7f ~ '\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},  // neighbours stay raw
      {"\xff", "\"\xef\xbf\xbd\""},
      {"a\xe2\x82", "\"a\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xe2\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xe2\x82<", "\"\xef\xbf\xbd\xef\xbf\xbd\\u003c\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf0\x9f\x98", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\x80\xc3\xa9", "\"\xef\xbf\xbd\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(str(c.text), c.json) << testing::PrintToString(std::string(c.text));
  }
}

TEST(JsonWriter, AppendsToWhatIsThere) {
  std::string out = R"({"path":)";
  jsonStr(out, "a<b");
  out += R"(,"id":)";
  jsonNum(out, -7);
  out += '}';
  EXPECT_EQ(out, R"({"path":"a\u003cb","id":-7})");
}

// Plain bytes are copied 16 at a time: every special byte must be caught at every offset.
TEST(JsonWriter, SpecialBytesAtEveryOffset) {
  const std::vector<WriteCase> specials = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\n", R"(\n)"},
      {"\x01", R"(\u0001)"},
      {"\x00"sv, R"(\u0000)"},
      {"&", R"(\u0026)"},
      {">", R"(\u003e)"},
      {"\xe2\x80\xa8", R"(\u2028)"},
      {"\xff", "\xef\xbf\xbd"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& s : specials) {
    for (std::size_t before = 0; before < 40; ++before) {
      std::string text(before, 'a');
      text += s.text;
      text.append(40 - before, 'b');
      std::string want = "\"";
      want.append(before, 'a');
      want += s.json;
      want.append(40 - before, 'b');
      want += '"';
      EXPECT_EQ(str(text), want) << "offset " << before;
    }
  }
}

// Whatever bytes go in, the output is one valid JSON string of valid UTF-8 that reads back as
// the input with each bad byte replaced, so writing what was read changes nothing further.
TEST(JsonWriter, OutputReadsBackAsTheRepairedInput) {
  const std::vector<std::string_view> pieces = {"a",
                                                "Z",
                                                " ",
                                                "/",
                                                "\"",
                                                "\\",
                                                "<",
                                                ">",
                                                "&",
                                                "\n",
                                                "\x01",
                                                "\x1f",
                                                "\x7f",
                                                "\x00"sv,
                                                "\xc3\xa9",
                                                "\xe2\x82\xac",
                                                "\xf0\x9f\x98\x80",
                                                "\xe2\x80\xa8",
                                                "\xe2\x80\xa9",
                                                "\xff",
                                                "\x80",
                                                "\xe2\x82",
                                                "\xed\xa0\x80",
                                                "\xc0\xaf",
                                                "\xf4\x90\x80\x80",
                                                "\xef\xbf\xbd",
                                                "0123456789abcdef"};
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    std::string text;
    const std::size_t n = rng() % 40;
    for (std::size_t i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];

    const std::string written = str(text);
    ASSERT_TRUE(valid(written)) << testing::PrintToString(text);
    ASSERT_TRUE(validUtf8(written)) << testing::PrintToString(text);
    const std::string doc = R"({"path":)" + written + "}";
    const auto read = members(doc);  // views into doc
    ASSERT_TRUE(read.has_value() && read->size() == 1);
    const std::string path = stringText(read->front().value);
    if (validUtf8(text)) {
      EXPECT_EQ(path, text);
    }
    EXPECT_TRUE(validUtf8(path));
    EXPECT_EQ(str(path), written) << testing::PrintToString(text);
  }
}

TEST(JsonWriter, Numbers) {
  struct NumCase {
    std::int64_t n;
    std::string_view json;
  };
  const std::vector<NumCase> cases = {
      {0, "0"},
      {7, "7"},
      {-1, "-1"},
      {1'000'000'000'000, "1000000000000"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonNum(c.n), c.json);
    std::string appended = "[";
    jsonNum(appended, c.n);
    EXPECT_EQ(appended, "[" + std::string(c.json));
  }
}

}  // namespace
}  // namespace kelvane::json
