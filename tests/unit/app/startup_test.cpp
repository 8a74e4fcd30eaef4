#include "app/startup.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "util/app_info.h"

namespace kelvane::app {
namespace {

using testing::LoopbackServer;

TEST(CommandLine, OnlyTheExactWordsInPlaceSelectTheMode) {
  struct Case {
    std::vector<std::string> args;
    bool headless;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {{}, false, ""},
      {{"--no-tray"}, true, ""},
      {{"--no-tray", "--folder", "C:\\Profiles"}, true, "C:\\Profiles"},
      {{"--no-tray", "--folder", "rel/dir", "extra"}, true, "rel/dir"},
      {{"--no-tray", "--folder"}, true, ""},
      {{"--no-tray", "C:\\Profiles"}, true, ""},
      {{"--no-tray", "--folder=C:\\Profiles"}, true, ""},
      {{"--folder", "C:\\Profiles", "--no-tray"}, false, ""},
      {{"--No-Tray"}, false, ""},
  };
  for (const auto& c : cases) {
    const CommandLine cmd = parseCommandLine(c.args);
    EXPECT_EQ(cmd.headless, c.headless) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cmd.folder, c.folder) << ::testing::PrintToString(c.args);
  }
}

// Scripted world for the port claim: which listen attempts succeed, who
// answers the probes, and what the user is shown.
struct FakeWorld {
  int freeFromAttempt = -1;  // -1: never
  std::vector<std::string> owners;
  int listens = 0;
  int probes = 0;
  int kills = 0;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> alerts;
  std::vector<std::string> logged;

  ClaimEnv env() {
    return ClaimEnv{
        .listen = [this]() -> net::Result<std::unique_ptr<net::Listener>> {
          if (listens++ == freeFromAttempt || (freeFromAttempt >= 0 && listens > freeFromAttempt)) {
            return net::Listener::listen("127.0.0.1", 0);
          }
          return net::fail(net::Error::Kind::system, "address in use");
        },
        .owner =
            [this] { return probes < static_cast<int>(owners.size()) ? owners[probes++] : ""; },
        .quitLegacy = [this] { ++kills; },
        .alert = [this](std::string_view title, std::string_view) { alerts.emplace_back(title); },
        .sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); },
        .logFailure = [this](std::string_view line) { logged.emplace_back(line); },
    };
  }
};

TEST(ClaimPort, SettlesABusyPortByWhoHoldsIt) {
  const std::string running = "Kelvane Overlay Connector is already running";
  const std::string busy = "Kelvane Overlay Connector couldn't start";
  const std::string busyText =
      "Another program on this computer is using port 4456. Restart the computer and try again.";
  struct Case {
    std::string name;
    int freeFromAttempt;
    std::vector<std::string> owners;
    bool claimed;
    int exitStatus;
    int kills;
    int listens;
    std::vector<std::string> alerts;
  };
  const std::vector<Case> cases = {
      {"free port", 0, {}, true, 0, 0, 1, {}},
      {"another instance", -1, {"", "Kelvane Overlay Connector"}, false, 0, 0, 1, {running}},
      {"unknown owner", -1, {"", ""}, false, 1, 0, 1, {busy}},
      {"predecessor ends", 3, {"Kelvane OBS Connector"}, true, 0, 1, 4, {}},
      {"predecessor stays",
       -1,
       {"Kelvane OBS Connector", "Kelvane OBS Connector"},
       false,
       1,
       1,
       26,
       {busy}},
      {"predecessor replaced by instance",
       -1,
       {"Kelvane OBS Connector", "Kelvane Overlay Connector"},
       false,
       0,
       1,
       26,
       {running}},
  };
  for (const auto& c : cases) {
    FakeWorld world;
    world.freeFromAttempt = c.freeFromAttempt;
    world.owners = c.owners;
    const ClaimResult result = claimPort(world.env());
    EXPECT_EQ(std::holds_alternative<std::unique_ptr<net::Listener>>(result), c.claimed) << c.name;
    if (!c.claimed) {
      EXPECT_EQ(std::get<int>(result), c.exitStatus) << c.name;
    }
    EXPECT_EQ(world.kills, c.kills) << c.name;
    EXPECT_EQ(world.listens, c.listens) << c.name;
    EXPECT_EQ(world.alerts, c.alerts) << c.name;
    // A failure is logged whole; another instance running is none.
    const std::vector<std::string> logged = c.exitStatus == 1
                                                ? std::vector<std::string>{busy + ": " + busyText}
                                                : std::vector<std::string>{};
    EXPECT_EQ(world.logged, logged) << c.name;
    for (const auto d : world.sleeps) EXPECT_EQ(d, std::chrono::milliseconds(200)) << c.name;
  }
}

TEST(OwnerAt, RecognisesOnlyTheNameAndASpaceAtTheStart) {
  struct Case {
    std::string body;
    std::string owner;
    std::string field;  // the value of one extra header field, when not empty
  };
  const std::string running =
      std::string(kAppName) + " " + std::string(kAppVersion) + " is running.\n";
  const std::vector<Case> cases = {
      {running, "Kelvane Overlay Connector", ""},
      {"Kelvane OBS Connector 2.1 is running.\n", "Kelvane OBS Connector", ""},
      {"Kelvane Overlay Connector", "", ""},
      {"Kelvane Overlay Connector\n", "", ""},
      {"kelvane overlay connector " + std::string(kAppVersion), "", ""},
      {std::string(512, ' ') + "Kelvane Overlay Connector " + std::string(kAppVersion), "", ""},
      {"", "", ""},
      // Whatever holds the port may send any head; the probe reads a short one.
      {running, "Kelvane Overlay Connector", std::string(7000, 'x')},
      {running, "", std::string(70'000, 'x')},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](net::ResponseWriter& w, const net::Request&) {
      std::vector<std::pair<std::string, std::string>> fields;
      if (!c.field.empty()) fields.emplace_back("X-Big", c.field);
      (void)w.respond(418, fields, c.body);
    });
    EXPECT_EQ(ownerAt(server.address()), c.owner) << c.body.substr(0, 40);
  }
}

TEST(OwnerAt, GivesUpOnSilenceAndOnNobody) {
  auto silent = net::Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(silent);
  const auto started = net::Clock::now();
  EXPECT_EQ(
      ownerAt("127.0.0.1:" + std::to_string((*silent)->port()), std::chrono::milliseconds(300)),
      "");
  EXPECT_LT(net::Clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(ownerAt("127.0.0.1:1"), "");
}

}  // namespace
}  // namespace kelvane::app
