#include "platform/windows/wide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/windows/win32.h"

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

// The system's text as it gives it, full stop included; only the line break
// after it goes. Wine words its messages differently from Windows (in
// English), and each is taken as it stands.
TEST(PlatformWide, SystemMessagesAreTheSystemsOwnText) {
  struct Case {
    unsigned long code;
    std::vector<std::string> texts;  // Windows', Wine's
  };
  const std::vector<Case> cases = {
      {ERROR_ACCESS_DENIED, {"Access is denied.", "Access denied."}},
      {ERROR_FILE_NOT_FOUND, {"The system cannot find the file specified.", "File not found."}},
      {ERROR_SHARING_VIOLATION,
       {"The process cannot access the file because it is being used by another process.",
        "Sharing violation."}},
      {ERROR_DIR_NOT_EMPTY, {"The directory is not empty.", "Directory is not empty."}},
      // A code the system has no text for: its number.
      {0x20001234, {"error 536875572"}},
  };
  for (const auto& c : cases) {
    const std::string text = systemMessage(c.code);
    EXPECT_TRUE(std::find(c.texts.begin(), c.texts.end(), text) != c.texts.end())
        << c.code << ": \"" << text << "\"";
  }
}

}  // namespace
}  // namespace kelvane::platform::windows
