#include "platform/linux/desktop_services.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/autostart_entry.h"
#include "platform/linux/without_capabilities.h"
#include "test_support.h"

namespace kelvane::platform::linux_desktop {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// ---- The entry's text ----------------------------------------------------

struct ExecCase {
  const char* name;
  std::string program;
  std::string exec;  // as written after "Exec="
};

TEST(AutostartEntry, ExecHoldsThePathSoADesktopReadsItBackWhole) {
  const std::vector<ExecCase> cases = {
      {"plain", "/usr/bin/kelvane", "/usr/bin/kelvane"},
      {"blank", "/opt/My App/kelvane", R"("/opt/My App/kelvane")"},
      {"percent", "/opt/100%/kelvane", "/opt/100%%/kelvane"},
      {"percent in quotes", "/opt/50% off/k", R"("/opt/50%% off/k")"},
      {"double quote", R"(/opt/a"b/k)", R"("/opt/a\\"b/k")"},
      {"dollar", "/opt/$HOME/k", R"("/opt/\\$HOME/k")"},
      {"backslash", R"(/opt/back\slash/k)", R"("/opt/back\\\\slash/k")"},
      {"backtick", "/opt/a`b`/k", R"("/opt/a\\`b\\`/k")"},
      {"single quote", "/opt/it's/k", R"("/opt/it's/k")"},
      {"shell characters", "/opt/a&b;c|d(e)/k", R"("/opt/a&b;c|d(e)/k")"},
      {"newline and tab", "/opt/a\nb\tc/k", R"("/opt/a\nb\tc/k")"},
  };
  const TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(execValue(c.program), c.exec);
    const std::string text = autostartEntryText(c.program);
    EXPECT_NE(text.find("\nExec=" + c.exec + "\n"), std::string::npos) << text;
    EXPECT_TRUE(autostartEntryEnabled(text));
    // The desktop's own checker reads the quoting as the desktops do.
    if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
      dir.put("check.desktop", text);
      const std::string check = "desktop-file-validate " + (dir / "check.desktop").string();
      EXPECT_EQ(std::system(check.c_str()), 0) << text;
    }
  }
}

TEST(AutostartEntry, EntryHasTheKeysAnAutostartNeeds) {
  const std::string text = autostartEntryText("/usr/bin/kelvane");
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));
  for (const char* line : {"Type=Application", "Name=Kelvane Overlay Connector", "Terminal=false",
                           "X-GNOME-Autostart-enabled=true", "Exec=/usr/bin/kelvane"}) {
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  }
}

// ---- Reading an existing entry ---------------------------------------------

struct EnabledCase {
  const char* name;
  std::string text;
  bool enabled;
};

// The outcomes match what GLib's key file reader (GNOME, Xfce) makes of
// the same files.
TEST(AutostartEntry, EnabledUnlessHiddenOrSwitchedOffOrUnreadable) {
  const std::string head = "[Desktop Entry]\nType=Application\nExec=k\n";
  const std::vector<EnabledCase> cases = {
      {"our own", autostartEntryText("/usr/bin/k"), true},
      {"minimal", head, true},
      {"hidden", head + "Hidden=true\n", false},
      {"not hidden", head + "Hidden=false\n", true},
      {"switched off", head + "X-GNOME-Autostart-enabled=false\n", false},
      {"switched on", head + "X-GNOME-Autostart-enabled=true\n", true},
      {"blanks around =", head + "  Hidden \t=  true  \n", false},
      {"digit booleans", head + "Hidden=1\n", false},
      {"digit off", head + "X-GNOME-Autostart-enabled=0\n", false},
      {"value that is no boolean is ignored", head + "Hidden=True\n", true},
      {"key names are case sensitive", head + "hidden=true\n", true},
      {"localised key is another key", head + "Hidden[de]=true\n", true},
      {"CRLF", "[Desktop Entry]\r\nExec=k\r\nHidden=true\r\n", false},
      {"CRLF enabled", "[Desktop Entry]\r\nExec=k\r\n", true},
      {"no final newline", head + "Hidden=true", false},
      {"comments and blank lines", "# mine\n\n[Desktop Entry]\n  # Hidden=true\n\nExec=k\n", true},
      {"key of another group", head + "[Desktop Action x]\nHidden=true\n", true},
      {"another group first", "[X]\nHidden=false\n[Desktop Entry]\nHidden=true\n", false},
      {"last value wins", head + "Hidden=true\nHidden=false\n", true},
      {"repeated group merges", head + "Hidden=true\n[X]\n[Desktop Entry]\nHidden=false\n", true},
      {"last value not a boolean", head + "Hidden=true\nHidden=yes\n", true},
      {"no group header", "Type=Application\nExec=k\n", false},
      {"key before the group", "Hidden=false\n" + head, false},
      {"only another group", "[Other]\nExec=k\n", false},
      {"byte order mark", "\xEF\xBB\xBF" + head, false},
      {"line that is no key", head + "garbage\n", false},
      {"unclosed group", "[Desktop Entry\nExec=k\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(autostartEntryEnabled(c.text), c.enabled) << c.name;
  }
}

// ---- Files ----------------------------------------------------------------

class AutostartFiles : public ::testing::Test {
 protected:
  std::string folder() const { return autostartFolder(config.str()); }
  fs::path entry() const { return fs::path(folder()) / kAutostartEntryName; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename());
    return out;
  }

  TempDir config;
};

TEST_F(AutostartFiles, OnWritesOneEntryForTheCurrentPathOffRemovesIt) {
  EXPECT_FALSE(autostartEnabledIn(folder()));
  ASSERT_TRUE(enableAutostartIn(folder(), "/opt/old/kelvane"));
  EXPECT_TRUE(autostartEnabledIn(folder()));
  EXPECT_EQ(config.get("autostart/" + std::string(kAutostartEntryName)),
            autostartEntryText("/opt/old/kelvane"));
  EXPECT_TRUE(fs::is_directory(folder()));

  // Again, from where the program lives now: one entry, the new path.
  ASSERT_TRUE(enableAutostartIn(folder(), "/opt/new place/kelvane"));
  EXPECT_EQ(names(), std::vector<std::string>{std::string(kAutostartEntryName)});
  EXPECT_EQ(config.get("autostart/" + std::string(kAutostartEntryName)),
            autostartEntryText("/opt/new place/kelvane"));

  ASSERT_TRUE(disableAutostartIn(folder()));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(autostartEnabledIn(folder()));
  // Off when already off, and with no autostart folder at all.
  EXPECT_TRUE(disableAutostartIn(folder()));
  fs::remove(folder());
  EXPECT_TRUE(disableAutostartIn(folder()));
}

TEST_F(AutostartFiles, OnReplacesAnEntrySwitchedOffByHand) {
  config.put("autostart/" + std::string(kAutostartEntryName),
             "[Desktop Entry]\nExec=/old\nHidden=true\n");
  EXPECT_FALSE(autostartEnabledIn(folder()));
  ASSERT_TRUE(enableAutostartIn(folder(), "/usr/bin/kelvane"));
  EXPECT_TRUE(autostartEnabledIn(folder()));
}

TEST_F(AutostartFiles, FailuresGiveTheSystemsMessageAndLeaveNothingBehind) {
  // These fail for root as well.
  config.put("autostart", "a file where the folder belongs");
  auto on = enableAutostartIn(folder(), "/usr/bin/kelvane");
  ASSERT_FALSE(on);
  EXPECT_NE(on.error().find("Not a directory"), std::string::npos) << on.error();
  EXPECT_NE(on.error().find(folder()), std::string::npos) << on.error();
  // No folder, so no entry: off is what the user asked for.
  EXPECT_TRUE(disableAutostartIn(folder()));
  EXPECT_FALSE(autostartEnabledIn(folder()));

  fs::remove(folder());
  fs::create_directories(entry());  // a folder where the entry belongs
  on = enableAutostartIn(folder(), "/usr/bin/kelvane");
  ASSERT_FALSE(on);
  EXPECT_NE(on.error().find("Is a directory"), std::string::npos) << on.error();
  EXPECT_EQ(names(), std::vector<std::string>{std::string(kAutostartEntryName)});
  const auto off = disableAutostartIn(folder());
  ASSERT_FALSE(off);
  EXPECT_NE(off.error().find("Is a directory"), std::string::npos) << off.error();
}

TEST_F(AutostartFiles, AnUnwritableFolderIsReportedAsPermissionDenied) {
  ASSERT_TRUE(enableAutostartIn(folder(), "/usr/bin/kelvane"));
  fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec);
  std::expected<void, std::string> on, off;
  kelvane::testing::withoutCapabilities([&] {
    on = enableAutostartIn(folder(), "/usr/bin/other");
    off = disableAutostartIn(folder());
  });
  fs::permissions(folder(), fs::perms::owner_all);
  ASSERT_FALSE(on);
  EXPECT_NE(on.error().find("Permission denied"), std::string::npos) << on.error();
  ASSERT_FALSE(off);
  EXPECT_NE(off.error().find("Permission denied"), std::string::npos) << off.error();
  EXPECT_EQ(config.get("autostart/" + std::string(kAutostartEntryName)),
            autostartEntryText("/usr/bin/kelvane"));
}

TEST_F(AutostartFiles, RemoveLegacyTakesTheEntryAndTheFolderButNothingALinkPointsTo) {
  const TempDir outside;
  outside.put("keep.txt", "mine");
  const std::string legacyEntry = "autostart/" + std::string(kLegacyEntryName);
  const std::string legacyFolder(kLegacyConfigFolderName);
  config.put(legacyEntry, "[Desktop Entry]\nExec=old\n");
  config.put(legacyFolder + "/settings.json", "{}");
  config.put(legacyFolder + "/logs/today.log", "x");
  fs::create_directory_symlink(outside.str(), config / (legacyFolder + "/linked"));
  ASSERT_TRUE(enableAutostartIn(folder(), "/usr/bin/kelvane"));

  removeLegacyIn(config.str());
  EXPECT_FALSE(fs::exists(fs::symlink_status(config / legacyEntry)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(config / legacyFolder)));
  EXPECT_EQ(outside.get("keep.txt"), "mine");
  EXPECT_TRUE(autostartEnabledIn(folder()));

  // The folder itself a link: the link goes, what it points to stays.
  fs::create_directory_symlink(outside.str(), config / legacyFolder);
  removeLegacyIn(config.str());
  EXPECT_FALSE(fs::exists(fs::symlink_status(config / legacyFolder)));
  EXPECT_EQ(outside.get("keep.txt"), "mine");

  // Nothing there: nothing happens, nothing is created.
  const TempDir empty;
  removeLegacyIn(empty.str());
  removeLegacyIn(empty.str() + "/missing");
  EXPECT_TRUE(fs::is_empty(empty.str()));
}

// ---- Starting the opener ---------------------------------------------------

// Stands in for xdg-open: tells how it was started, then blocks the way
// xdg-open without a desktop does until the browser ends.
constexpr std::string_view kStub = R"sh(#!/bin/sh
dir=${0%/*}
std=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)
open=$(for f in /proc/$$/fd/*; do printf 'open=%s\n' "$(readlink "$f")"; done)
{
  printf 'arg=%s\n' "$@"
  printf 'std=%s\n' $std
  printf '%s\n' "$open"
  printf 'sid=%s\n' "$(cut -d' ' -f6 /proc/$$/stat)"
  grep -E '^Sig(Blk|Ign):' /proc/$$/status | tr -d ' \t' | sed 's/:/=/'
} > "$dir/$$.tmp"
mv "$dir/$$.tmp" "$dir/$$.report"
exec sleep 30
)sh";

using Report = std::multimap<std::string, std::string>;

// A started stand-in, killed when the test ends however it ends.
struct Child {
  pid_t pid = -1;
  Report report;
  int pidfd = -1;
  Child(pid_t p, Report r)
      : pid(p), report(std::move(r)), pidfd(static_cast<int>(::syscall(SYS_pidfd_open, p, 0))) {}
  Child(Child&& other) noexcept
      : pid(other.pid), report(std::move(other.report)), pidfd(std::exchange(other.pidfd, -1)) {}
  ~Child() {
    if (pidfd < 0) return;
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    ::close(pidfd);
  }
  void kill() const { ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0); }
};

// What waitid tells of a child without collecting it.
enum class ChildState { running, ended, reaped };
ChildState stateOf(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return ChildState::reaped;  // ECHILD: no longer this process's child
  }
  return info.si_pid == 0 ? ChildState::running : ChildState::ended;
}

// Children end on their own: waited for longer than most conditions.
bool eventually(const std::function<bool()>& done) {
  return testing::eventually(done, std::chrono::seconds(10));
}

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.put("xdg-open", kStub);
    fs::permissions(stub(), fs::perms::owner_all);
  }
  std::string stub() const { return (dir / "xdg-open").string(); }

  // The children that have reported, once `count` have.
  std::vector<Child> children(std::size_t count) const {
    std::vector<fs::path> reports;
    const bool all = eventually([&] {
      reports.clear();
      for (const auto& e : fs::directory_iterator(dir.str())) {
        if (e.path().extension() == ".report") reports.push_back(e.path());
      }
      return reports.size() >= count;
    });
    EXPECT_TRUE(all) << "only " << reports.size() << " of " << count << " started";
    std::vector<Child> out;
    for (const auto& path : reports) {
      Report report;
      std::istringstream in(dir.get(path.filename().string()));
      for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        report.emplace(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
      }
      out.emplace_back(static_cast<pid_t>(std::stol(path.stem().string())), std::move(report));
    }
    return out;
  }

  TempDir dir;
};

std::vector<std::string> valuesOf(const Report& report, const std::string& key) {
  std::vector<std::string> out;
  for (auto [it, end] = report.equal_range(key); it != end; ++it) out.push_back(it->second);
  return out;
}

// A signal set from /proc/PID/status, without the signals that the C
// library keeps for itself (posix_spawn leaves those ignored).
std::uint64_t signalsIn(const Report& report, const std::string& key) {
  const auto values = valuesOf(report, key);
  EXPECT_EQ(values.size(), 1u) << key;
  if (values.size() != 1) return ~std::uint64_t{0};
  std::uint64_t set = std::stoull(values[0], nullptr, 16);
  for (int sig = 32; sig < SIGRTMIN; ++sig) set &= ~(std::uint64_t{1} << (sig - 1));
  return set;
}

TEST_F(OpenerTest, StartsTheOpenerDetachedWithoutWaitingAndReapsItWhenItEnds) {
  // What this process has set up must not reach the opener: a blocked
  // signal, an ignored one, a descriptor without close-on-exec.
  dir.put("marker", "");
  const std::string marker = (dir / "marker").string();
  const int leaked = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t oldMask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldHup {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &oldHup), 0);

  const std::string url = "https://panel.example/a b?c=$HOME&d=`id`";
  const std::string folder = "/tmp/folder with 'single' and \"double\" quotes";
  std::vector<Child> started;
  {
    Opener opener(stub());
    opener.openURL(url);
    opener.openFolder(folder);
    ::sigaction(SIGHUP, &oldHup, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::close(leaked);

    started = children(2);
    ASSERT_EQ(started.size(), 2u);
    std::set<std::string> args;
    for (const auto& child : started) {
      SCOPED_TRACE(child.pid);
      // The calls came back while the opener still runs.
      EXPECT_EQ(stateOf(child.pid), ChildState::running);
      const auto childArgs = valuesOf(child.report, "arg");
      ASSERT_EQ(childArgs.size(), 1u);
      args.insert(childArgs[0]);
      EXPECT_EQ(valuesOf(child.report, "std"), std::vector<std::string>(3, "/dev/null"));
      EXPECT_EQ(valuesOf(child.report, "sid"), std::vector<std::string>{std::to_string(child.pid)});
      EXPECT_EQ(signalsIn(child.report, "SigBlk"), 0u);
      EXPECT_EQ(signalsIn(child.report, "SigIgn"), 0u);
      const auto open = valuesOf(child.report, "open");
      EXPECT_FALSE(open.empty());
      EXPECT_EQ(std::count(open.begin(), open.end(), marker), 0);
    }
    EXPECT_EQ(args, (std::set<std::string>{url, folder}));

    for (const auto& child : started) child.kill();
    for (const auto& child : started) {
      EXPECT_TRUE(eventually([&] { return stateOf(child.pid) == ChildState::reaped; }))
          << child.pid << " left as a zombie";
    }
  }
}

TEST_F(OpenerTest, EndingDoesNotWaitForWhatItStarted) {
  std::vector<Child> started;
  {
    Opener opener(stub());
    opener.openURL("https://panel.example/");
    started = children(1);
    ASSERT_EQ(started.size(), 1u);
  }
  EXPECT_EQ(stateOf(started[0].pid), ChildState::running);
  // Nobody reaps it now but this process.
  started[0].kill();
  int status = 0;
  EXPECT_EQ(::waitpid(started[0].pid, &status, 0), started[0].pid);
}

TEST_F(OpenerTest, AnOpenerThatCannotStartIsIgnored) {
  dir.put("not-executable", "#!/bin/sh\n");
  Launcher launcher;
  EXPECT_FALSE(launcher.launch({(dir / "missing").string(), "x"}));
  EXPECT_FALSE(launcher.launch({(dir / "not-executable").string(), "x"}));
  EXPECT_FALSE(launcher.launch({}));
  Opener missing((dir / "missing").string());
  missing.openURL("https://panel.example/");
  missing.openFolder("/tmp");
  // Still usable after the failures.
  ASSERT_TRUE(launcher.launch({stub(), "x"}));
  const auto started = children(1);
  ASSERT_EQ(started.size(), 1u);
  started[0].kill();
  EXPECT_TRUE(eventually([&] { return stateOf(started[0].pid) == ChildState::reaped; }));
}

}  // namespace
}  // namespace kelvane::platform::linux_desktop
