#include "front/origin_policy.h"

#include <gtest/gtest.h>

namespace kelvane::front {
namespace {

OriginPolicy policyWithExtras(std::string_view extras) {
  return *OriginPolicy::make("panel.kelvane.app", "kelvane-panel", "preview.kelvane.app", extras);
}

TEST(OriginPolicy, AllowsOnlyThePanelItsPreviewsAndLocalPages) {
  const OriginPolicy policy = policyWithExtras(" HTTPS://Studio.Example.com/ ,, http://x.test");
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"https://panel.kelvane.app", true},
      {"https://panel.kelvane.app///", true},
      {"HTTPS://PANEL.KELVANE.APP", true},
      {"http://panel.kelvane.app", false},
      {"https://panel.kelvane.app.evil.com", false},
      {"https://panelxkelvane.app", false},  // dots are literal
      {"https://kelvane-panel.abc-123.preview.kelvane.app", true},
      {"https://pr-42-kelvane-panel.abc.preview.kelvane.app", true},
      {"https://--kelvane-panel.abc.preview.kelvane.app", true},
      {"https://xkelvane-panel.abc.preview.kelvane.app", false},
      {"https://-kelvane-panel.abc.preview.kelvane.app", false},
      {"https://kelvane-panel..preview.kelvane.app", false},
      {"https://kelvane-panel.a.b.preview.kelvane.app", false},
      {"https://kelvane-panel.abc.preview.kelvane.app.evil.com", false},
      {"https://evil.com/kelvane-panel.abc.preview.kelvane.app", false},
      {"http://localhost", true},
      {"HTTP://LOCALHOST:65535", true},
      {"http://127.0.0.1:99999", true},  // digits are not range-tested
      {"http://localhost:", false},
      {"http://localhost:80x", false},
      {"https://localhost", false},
      {"http://[::1]:3000", false},
      {"http://localhost.evil.com", false},
      {"null", false},
      {"", false},
      {"/", false},
      {"https://studio.example.com", true},
      {"https://studio.example.com/", true},
      {"http://x.test", true},
      {"http://x.test:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(policy.allowed(c.origin), c.allowed) << c.origin;
  EXPECT_FALSE(policyWithExtras("").allowed("https://studio.example.com"));
}

TEST(OriginPolicy, RefusesDeploymentValuesThatCannotFormThePattern) {
  EXPECT_FALSE(OriginPolicy::make("panel.kelvane.app", "kelvane.panel", "preview.kelvane.app", ""));
  EXPECT_FALSE(OriginPolicy::make("Panel.Kelvane.app", "kelvane-panel", "preview.kelvane.app", ""));
  EXPECT_FALSE(OriginPolicy::make("", "kelvane-panel", "preview.kelvane.app", ""));
  EXPECT_TRUE(OriginPolicy::built());
}

}  // namespace
}  // namespace kelvane::front
