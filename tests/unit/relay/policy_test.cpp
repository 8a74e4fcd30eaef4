#include "relay/policy.h"

#include <gtest/gtest.h>

namespace kelvane::relay {
namespace {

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
    EXPECT_EQ(targetValid(net::HostPort::of(c.host, c.port)), c.valid)
        << c.host.substr(0, 20) << ":" << c.port;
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
