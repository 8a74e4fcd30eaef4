#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"
#include "share/requests.h"

namespace kelvane::share {

// Readable failure output; internal linkage so that no other test file can collide with it.
[[maybe_unused]] static void PrintTo(const ShareMsg& m, std::ostream* os) {
  *os << "{Op=" << testing::PrintToString(m.Op) << " ID=" << m.ID
      << " Path=" << testing::PrintToString(m.Path)
      << " Base=" << (m.Base ? testing::PrintToString(*m.Base) : "none")
      << " Data=" << testing::PrintToString(m.Data) << " Sync=" << m.Sync << '}';
}

namespace {

using namespace std::literals;

constexpr std::string_view kFffd = "\xef\xbf\xbd";

struct DecodeCase {
  std::string_view name;
  std::string_view msg;
  std::optional<ShareMsg> want;  // nullopt: dropped
};

void expectCases(const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(decodeShareMsg(c.msg), c.want) << c.name << ": " << c.msg;
  }
}

TEST(DecodeShareMsg, PanelRequests) {
  expectCases({
      {"hello", R"({"op":"hello","sync":true})", ShareMsg{.Op = "hello", .Sync = true}},
      {"sync", R"({"op":"sync"})", ShareMsg{.Op = "sync"}},
      {"write",
       R"({"op":"write","id":7,"path":"show/lower-third.json","base":"09de500b6ed5e464","data":{"title":"Welcome","size":2}})",
       ShareMsg{.Op = "write",
                .ID = 7,
                .Path = "show/lower-third.json",
                .Base = "09de500b6ed5e464",
                .Data = R"({"title":"Welcome","size":2})"}},
      {"delete",
       R"({"op":"write","id":8,"path":"show/lower-third.json","base":"b9c46a84da75a210","data":null})",
       ShareMsg{.Op = "write",
                .ID = 8,
                .Path = "show/lower-third.json",
                .Base = "b9c46a84da75a210",
                .Data = "null"}},
      {"write without id or data", R"({"op":"write","path":"a/b.json"})",
       ShareMsg{.Op = "write", .Path = "a/b.json"}},
      {"empty object", "{}", ShareMsg{}},
      {"surrounding whitespace", " \r\n\t{ \"op\" :\n\"choose\" }\t\r\n ",
       ShareMsg{.Op = "choose"}},
      {"unknown members of any kind",
       R"({"x":{"op":"inner","id":9},"op":"outer","y":[{"sync":true}],"z":"\"}"})",
       ShareMsg{.Op = "outer"}},
  });
}

TEST(DecodeShareMsg, NotOneObjectIsDropped) {
  expectCases({
      {"empty", "", std::nullopt},
      {"whitespace", "  ", std::nullopt},
      {"array", R"([{"op":"hello"}])", std::nullopt},
      {"string", R"("op")", std::nullopt},
      {"null", "null", std::nullopt},
      {"number", "1", std::nullopt},
      {"trailing text", R"({"op":"hello"} x)", std::nullopt},
      {"second object", R"({"op":"hello"}{})", std::nullopt},
      {"trailing comma", R"({"op":"hello",})", std::nullopt},
      {"unterminated", R"({"op":"hello")", std::nullopt},
      {"byte-order mark", "\xef\xbb\xbf{\"op\":\"hello\"}", std::nullopt},
      {"bad member elsewhere", R"({"op":"hello","x":[1,]})", std::nullopt},
      {"control byte in string", "{\"op\":\"hel\x01lo\"}", std::nullopt},
  });
}

TEST(DecodeShareMsg, MemberNamesIgnoreLetterCase) {
  expectCases({
      {"upper initials", R"({"Op":"hello","Sync":true})", ShareMsg{.Op = "hello", .Sync = true}},
      {"all fields", R"({"OP":"write","ID":5,"PaTh":"a/b.json","BASE":"v","DATA":[1],"sYNC":true})",
       ShareMsg{
           .Op = "write", .ID = 5, .Path = "a/b.json", .Base = "v", .Data = "[1]", .Sync = true}},
      {"escaped names", R"({"\u006fp":"hello","s\u0059nc":true,"\u0049\u0064":3})",
       ShareMsg{.Op = "hello", .ID = 3, .Sync = true}},
      // U+017F LATIN SMALL LETTER LONG S folds together with 's'.
      {"long s",
       "{\"\xc5\xbfync\":true,\"ba\xc5\xbf"
       "e\":\"v\"}",
       ShareMsg{.Base = "v", .Sync = true}},
      {"near misses", R"({"op ":"a","opp":"b","o":"c","o\u0000p":"d","ＯＰ":"e"})", ShareMsg{}},
      {"dotless i is not i",
       "{\"\xc4\xb1"
       "d\":4}",
       ShareMsg{}},
  });
}

TEST(DecodeShareMsg, LastOfDuplicateMembersWins) {
  expectCases({
      {"op", R"({"op":"a","op":"b"})", ShareMsg{.Op = "b"}},
      {"id across cases", R"({"id":1,"ID":2})", ShareMsg{.ID = 2}},
      {"data", R"({"data":{"a":1},"Data":[2]})", ShareMsg{.Data = "[2]"}},
      {"data null after value", R"({"data":1,"data":null})", ShareMsg{.Data = "null"}},
      {"base null after value", R"({"base":"x","base":null})", ShareMsg{}},
      {"sync", R"({"sync":true,"sync":false})", ShareMsg{}},
      // Null never changes op, id, path or sync: the earlier value stands.
      {"op null after value", R"({"op":"hello","op":null})", ShareMsg{.Op = "hello"}},
      {"id null after value", R"({"id":3,"id":null})", ShareMsg{.ID = 3}},
      {"a wrong type is not undone by a later value", R"({"op":1,"op":"hello"})", std::nullopt},
  });
}

TEST(DecodeShareMsg, MemberTypes) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  expectCases({
      {"nulls", R"({"op":null,"id":null,"path":null,"base":null,"sync":null})", ShareMsg{}},
      {"op number", R"({"op":5})", std::nullopt},
      {"op object", R"({"op":{}})", std::nullopt},
      {"op array", R"({"op":["hello"]})", std::nullopt},
      {"op bool", R"({"op":true})", std::nullopt},
      {"path bool", R"({"path":false})", std::nullopt},
      {"path number", R"({"path":1})", std::nullopt},
      {"base number", R"({"base":5})", std::nullopt},
      {"base bool", R"({"base":true})", std::nullopt},
      {"base empty is no base", R"({"base":""})", ShareMsg{}},
      {"base escaped empty stays text", R"({"base":"\u0000"})", ShareMsg{.Base = "\0"s}},
      {"sync string", R"({"sync":"true"})", std::nullopt},
      {"sync number", R"({"sync":1})", std::nullopt},
      {"sync false", R"({"sync":false})", ShareMsg{}},
      {"id string", R"({"id":"7"})", std::nullopt},
      {"id bool", R"({"id":true})", std::nullopt},
      {"id fraction", R"({"id":1.0})", std::nullopt},
      {"id exponent", R"({"id":1e2})", std::nullopt},
      {"id upper exponent", R"({"id":1E2})", std::nullopt},
      {"id negative", R"({"id":-42})", ShareMsg{.ID = -42}},
      {"id minus zero", R"({"id":-0})", ShareMsg{}},
      {"id max", R"({"id":9223372036854775807})", ShareMsg{.ID = kMax}},
      {"id min", R"({"id":-9223372036854775808})", ShareMsg{.ID = kMin}},
      {"id above max", R"({"id":9223372036854775808})", std::nullopt},
      {"id below min", R"({"id":-9223372036854775809})", std::nullopt},
      {"id huge", R"({"id":123456789012345678901234567890})", std::nullopt},
  });
}

TEST(DecodeShareMsg, DataIsVerbatim) {
  expectCases({
      {"absent", R"({"op":"write"})", ShareMsg{.Op = "write"}},
      {"null", R"({"data":null})", ShareMsg{.Data = "null"}},
      {"string null", R"({"data":"null"})", ShareMsg{.Data = R"("null")"}},
      {"inner whitespace kept, outer dropped",
       "{\"data\" :\r\n { \"a\" : [1, 2] ,\n\"b\":\"}]\\\"\" }\t, \"op\":\"write\"}",
       ShareMsg{.Op = "write", .Data = "{ \"a\" : [1, 2] ,\n\"b\":\"}]\\\"\" }"}},
      {"number", R"({"data":-1.5e+3,"op":"write"})", ShareMsg{.Op = "write", .Data = "-1.5e+3"}},
      {"number at the end", R"({"data":12})", ShareMsg{.Data = "12"}},
      {"number before space", "{\"data\":12 }", ShareMsg{.Data = "12"}},
      {"true", R"({"data":true})", ShareMsg{.Data = "true"}},
      {"array", R"({"data":[[],{},"]"]})", ShareMsg{.Data = R"([[],{},"]"])"}},
      {"escapes untouched", R"({"data":"\u00e9\ud800\n"})",
       ShareMsg{.Data = R"("\u00e9\ud800\n")"}},
      {"invalid UTF-8 untouched", "{\"data\":\"\xff\"}", ShareMsg{.Data = "\"\xff\""}},
  });
}

TEST(DecodeShareMsg, StringsAreDecoded) {
  const std::string f(kFffd);
  expectCases({
      {"escapes", R"({"path":"\"\\\/\b\f\n\r\t"})", ShareMsg{.Path = "\"\\/\b\f\n\r\t"}},
      {"BMP escapes", R"({"path":"\u0041\u00e9\u20AC\u0000"})",
       ShareMsg{.Path = "A\xc3\xa9\xe2\x82\xac\0"s}},
      {"surrogate pair", R"({"path":"\ud83d\ude00"})", ShareMsg{.Path = "\xf0\x9f\x98\x80"}},
      {"lone high", R"({"path":"\ud800"})", ShareMsg{.Path = f}},
      {"lone low", R"({"path":"x\udc00y"})", ShareMsg{.Path = "x" + f + "y"}},
      {"high then letter", R"({"path":"\ud800\u0041"})", ShareMsg{.Path = f + "A"}},
      {"high then high", R"({"path":"\ud800\ud800\udc00"})",
       ShareMsg{.Path = f + "\xf0\x90\x80\x80"}},
      {"low then high", R"({"path":"\udc00\ud800"})", ShareMsg{.Path = f + f}},
      {"high then plain", R"({"path":"\ud83dA"})", ShareMsg{.Path = f + "A"}},
      {"valid UTF-8 kept", "{\"path\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\"}",
       ShareMsg{.Path = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd"}},
      {"one U+FFFD per bad byte",
       "{\"path\":\"a\xff"
       "b\"}",
       ShareMsg{.Path = "a" + f + "b"}},
      {"truncated sequence", "{\"path\":\"\xe2\x82\"}", ShareMsg{.Path = f + f}},
      {"truncated before escape", "{\"path\":\"\xe2\\n\"}", ShareMsg{.Path = f + "\n"}},
      {"encoded surrogate", "{\"path\":\"\xed\xa0\x80\"}", ShareMsg{.Path = f + f + f}},
      {"overlong", "{\"path\":\"\xc0\xaf\"}", ShareMsg{.Path = f + f}},
      {"above U+10FFFF", "{\"op\":\"\xf4\x90\x80\x80\"}", ShareMsg{.Op = f + f + f + f}},
      {"in a base", "{\"base\":\"\x80\"}", ShareMsg{.Base = f}},
      {"in a name", "{\"o\xff\":\"x\",\"\xff\":1}", ShareMsg{}},
  });
}

TEST(DecodeShareMsg, LargeAndDeepData) {
  std::string big = "\"" + std::string(1 << 20, 'x') + "\\\"}\"";
  std::string msg = R"({"op":"write","data":)" + big + R"(,"path":"a/b.json"})";
  EXPECT_EQ(decodeShareMsg(msg), (ShareMsg{.Op = "write", .Path = "a/b.json", .Data = big}));

  constexpr std::size_t kDepth = 200'000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  msg = R"({"data":)" + deep + R"(,"id":1})";
  EXPECT_EQ(decodeShareMsg(msg), (ShareMsg{.ID = 1, .Data = deep}));
  EXPECT_EQ(decodeShareMsg(R"({"data":)" + std::string(1'000'000, '[')), std::nullopt);

  std::string path;
  for (int i = 0; i < 5000; ++i) path += "seg\xc3\xa9/";
  msg = R"({"path":")" + path + "\"}";
  EXPECT_EQ(decodeShareMsg(msg), ShareMsg{.Path = path});
}

// Every id the writer puts in a message reads back as the same number.
TEST(DecodeShareMsg, IdsReadBackWhatTheWriterWrote) {
  for (const std::int64_t n :
       {std::int64_t{0}, std::int64_t{7}, std::int64_t{-1}, std::int64_t{1'000'000'000'000},
        std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    const auto read = decodeShareMsg(R"({"id":)" + json::jsonNum(n) + "}");
    ASSERT_TRUE(read.has_value()) << n;
    EXPECT_EQ(read->ID, n);
  }
}

}  // namespace
}  // namespace kelvane::share
