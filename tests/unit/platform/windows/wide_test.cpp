#include "platform/windows/wide.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::platform::windows {
namespace {

TEST(PlatformWide, StrictAndLossyConversionsFromUtf8) {
  struct Case {
    const char* what;
    std::string in;
    std::optional<std::wstring> strict;
    std::wstring lossy;
  };
  const std::vector<Case> cases = {
      {"empty", "", L"", L""},
      {"ASCII", "C:\\Profiles", L"C:\\Profiles", L"C:\\Profiles"},
      {"two, three and four bytes", "\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80",
       L"\u00e9\u2014\U0001F600", L"\u00e9\u2014\U0001F600"},
      {"byte never used", "bad\xff!", std::nullopt, L"bad\ufffd!"},
      {"lead byte at the end", "end\xc3", std::nullopt, L"end\ufffd"},
      {"NUL inside", std::string("a\0b", 3), std::nullopt, L"a\ufffdb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toWide(c.in), c.strict) << c.what;
    EXPECT_EQ(toWideLossy(c.in), c.lossy) << c.what;
    if (c.strict) {
      EXPECT_EQ(fromWide(*c.strict), c.in) << c.what << " back";
    }
  }
}

}  // namespace
}  // namespace kelvane::platform::windows
