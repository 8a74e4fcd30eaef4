#include "relay/policy.h"

#include <gtest/gtest.h>

#include "patterns/patterns.h"

namespace kelvane::relay {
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

TEST(TargetRule, AcceptsPlausibleHostsAndPorts) {
  struct Case {
    std::string host;
    std::string port;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20", "4455", true},
      {"fe80::1%12", "4455", true},
      {"obs-pc.local", "65535", true},
      {"obs_pc", "04455", true},
      {"obs", "+4455", true},
      {std::string(253, 'a'), "4455", true},
      {std::string(254, 'a'), "4455", false},
      {"", "4455", false},
      {"obs pc", "4455", false},
      {"obs/pc", "4455", false},
      {"obs?", "4455", false},
      {"obs", "0", false},
      {"obs", "65536", false},
      {"obs", "44a", false},
      {"obs", "-1", false},
      {"obs", "", false},
      {"obs", " 4455", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(targetValid(c.host, c.port), c.valid) << c.host.substr(0, 20) << ":" << c.port;
  }
}

TEST(IsLocal, KnowsTheLocalRanges) {
  struct Case {
    const char* addr;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"172.15.255.255", false},
      {"192.168.1.20", true},
      {"192.169.0.1", false},
      {"169.254.10.1", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"100.63.255.255", false},
      {"fd12::1", true},
      {"fc00::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"::", false},
      {"255.255.255.255", false},
      {"224.0.0.1", false},
      {"ff02::1", false},
      {"2001:db8::1", false},
      {"::ffff:192.168.1.20", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:127.0.0.1", true},
      {"::192.168.1.20", false},  // embedded, but not IPv4-mapped
      {"64:ff9b::c0a8:0114", false},
  };
  for (const auto& c : cases) {
    const auto ip = net::IpAddr::parse(c.addr);
    ASSERT_TRUE(ip) << c.addr;
    EXPECT_EQ(isLocal(*ip), c.local) << c.addr;
  }
}

}  // namespace
}  // namespace kelvane::relay
