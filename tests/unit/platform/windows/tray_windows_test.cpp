#include "platform/windows/tray_windows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::platform::windows {
namespace {

// The notification area's 127 characters, counted in UTF-16 units: a
// character beyond the basic plane takes two, and is kept whole or left out.
TEST(WindowsTray, TooltipCutToTheNotificationAreaWithoutSplittingAPair) {
  constexpr std::size_t kRoom = 127;
  const std::wstring pair = L"\U0001F600";
  ASSERT_EQ(pair.size(), 2U);
  struct Case {
    const char* what;
    std::wstring text;
    std::size_t shown;
  };
  const std::vector<Case> cases = {
      {"empty", L"", 0},
      {"short", L"Kelvane Overlay Connector", 25},
      {"exactly the room", std::wstring(kRoom, L'a'), kRoom},
      {"one more", std::wstring(kRoom + 1, L'a'), kRoom},
      {"a pair across the end", std::wstring(kRoom - 1, L'a') + pair, kRoom - 1},
      {"a pair that ends at the end", std::wstring(kRoom - 2, L'a') + pair + L"b", kRoom},
      {"a pair that fits exactly", std::wstring(kRoom - 2, L'a') + pair, kRoom},
      {"pairs only",
       [&] {
         std::wstring text;
         for (int i = 0; i < 100; ++i) text += pair;
         return text;
       }(),
       kRoom - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tooltipLength(c.text, kRoom), c.shown);
  }
}

}  // namespace
}  // namespace kelvane::platform::windows
