#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "platform/windows/wide.h"
#include "platform/windows/win32.h"
#include "test_support.h"

// clang-format off
#include <tlhelp32.h>
// clang-format on

namespace kelvane::platform {
namespace {

using namespace std::chrono_literals;
using kelvane::testing::TempDir;

std::filesystem::path besideTests(const std::string& name) {
  const auto self = executablePath();
  return self ? std::filesystem::path(windows::toWide(*self).value()).parent_path() / name
              : std::filesystem::path();
}

// Whether a process snapshot lists `pid` yet.
bool listed(DWORD pid) {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !found;
       more = ::Process32NextW(snapshot, &entry)) {
    found = entry.th32ProcessID == pid;
  }
  ::CloseHandle(snapshot);
  return found;
}

// The sleeper helper run from a copy with another file name; ended and
// waited for on scope exit if it still runs.
class NamedProcess {
 public:
  NamedProcess(const TempDir& dir, const std::string& folder, const std::wstring& imageName) {
    const auto source = besideTests("kelvane-test-sleeper.exe");
    const auto target = std::filesystem::path(dir.str()) / folder / imageName;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(source, target);
    std::wstring commandLine = L"\"" + target.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // Without a console: under Wine a console of its own is a conhost
    // process that outlives the helper and keeps the test's output pipe open.
    if (!::CreateProcessW(target.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                          DETACHED_PROCESS, nullptr, nullptr, &startup, &info)) {
      ADD_FAILURE() << "cannot start " << target.string() << ": "
                    << windows::systemMessage(::GetLastError());
      return;
    }
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
    listed_ = kelvane::testing::eventually([&] { return listed(info.dwProcessId); }, 10s);
  }
  ~NamedProcess() {
    if (process_ == nullptr) return;
    ::TerminateProcess(process_, 0);
    ::WaitForSingleObject(process_, 10'000);
    ::CloseHandle(process_);
  }
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;

  // Running and seen by a process snapshot.
  bool started() const { return process_ != nullptr && listed_; }
  bool ended() const { return ::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }

 private:
  HANDLE process_ = nullptr;
  bool listed_ = false;
};

// Every process of the predecessor's image name ends, in any letter case,
// and is gone when quitLegacy returns; no other process is touched.
TEST(PlatformWindows, QuitLegacyEndsEveryPredecessorAndWaitsForIt) {
  struct Case {
    std::wstring imageName;
    bool ends;
  };
  const std::vector<Case> cases = {
      {L"Kelvane OBS Connector.exe", true},   {L"Kelvane OBS Connector.exe", true},
      {L"KELVANE obs connector.EXE", true},   {L"Kelvane Overlay Connector.exe", false},
      {L"Kelvane OBS Connector2.exe", false}, {L"Old Kelvane OBS Connector.exe", false},
  };
  TempDir dir;
  std::vector<std::unique_ptr<NamedProcess>> processes;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    processes.push_back(
        std::make_unique<NamedProcess>(dir, "copy" + std::to_string(i), cases[i].imageName));
    ASSERT_TRUE(processes.back()->started());
  }

  quitLegacy();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(processes[i]->ended(), cases[i].ends)
        << windows::fromWide(cases[i].imageName) << " (copy " << i << ")";
  }

  // With none left it returns at once.
  const auto started = std::chrono::steady_clock::now();
  quitLegacy();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(PlatformWindows, ConfigDirIsTheRoamingApplicationDataFolder) {
  const auto dir = configDir();
  ASSERT_TRUE(dir);
  const std::filesystem::path path(windows::toWide(*dir).value());
  EXPECT_TRUE(path.is_absolute()) << *dir;
  EXPECT_TRUE(std::filesystem::is_directory(path)) << *dir;
  // What the shell names it for programs of every kind.
  wchar_t appData[32768];
  const DWORD length = ::GetEnvironmentVariableW(L"APPDATA", appData, 32768);
  if (length > 0 && length < 32768) {
    EXPECT_TRUE(std::filesystem::equivalent(path, std::filesystem::path(appData))) << *dir;
  }
}

// Sets a variable of this process's environment, or removes it (nullopt),
// for one scope; the old value comes back after it.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::optional<std::wstring>& value) : name_(name) {
    std::wstring old(32768, L'\0');
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(name, old.data(), 32768);
    if (length > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
      old.resize(length);
      old_ = std::move(old);
    }
    EXPECT_TRUE(::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr));
  }
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// The folder is the one the variable names, as it is, whether or not it
// exists yet; with the variable empty or unset there is none, and so no
// settings file: loading gives the defaults and saving writes nothing.
TEST(PlatformWindows, TheConfigurationFolderIsTheOneAppDataNames) {
  TempDir dir;
  const std::string named = dir.str() + "\\Roaming \xc3\x96";
  const app::Settings saved{true, "https://panel.kelvane.app/control-panel.html", "D:\\Overlay"};
  struct Case {
    const char* what;
    std::optional<std::wstring> appData;
    std::optional<std::string> folder;
  };
  const std::vector<Case> cases = {
      {"a folder", windows::toWide(named).value(), named},
      {"empty", L"", std::nullopt},
      {"unset", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ScopedVariable appData(L"AppData", c.appData);
    EXPECT_EQ(configDir(), c.folder);
    const std::string path = app::settingsPath();
    if (!c.folder) {
      EXPECT_EQ(path, "");
      app::saveSettings(path, saved);
      EXPECT_EQ(app::encodeSettings(app::loadSettings(path)), app::encodeSettings({}));
      continue;
    }
    EXPECT_EQ(path, *c.folder + "\\Kelvane Overlay Connector\\settings.json");
    app::saveSettings(path, saved);
    EXPECT_EQ(app::encodeSettings(app::loadSettings(path)), app::encodeSettings(saved));
  }
  // Only the save with a folder wrote anything, and only where it was told.
  std::vector<std::string> written;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           std::filesystem::path(windows::toWide(dir.str()).value()))) {
    written.push_back(windows::fromWide(entry.path().wstring()));
  }
  EXPECT_EQ(written,
            (std::vector<std::string>{named, named + "\\Kelvane Overlay Connector",
                                      named + "\\Kelvane Overlay Connector\\settings.json"}));
}

TEST(PlatformWindows, ExecutablePathNamesThisProgram) {
  const auto path = executablePath();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->ends_with("\\kelvane_unit_tests.exe")) << *path;
  EXPECT_TRUE(std::filesystem::is_regular_file(windows::toWide(*path).value())) << *path;
}

// What a message box on the screen shows.
struct Shown {
  std::wstring title;
  std::wstring text;
};

// The first message box of this process to appear.
HWND findOwnMessageBox() {
  for (HWND w = ::FindWindowExW(nullptr, nullptr, L"#32770", nullptr); w != nullptr;
       w = ::FindWindowExW(nullptr, w, L"#32770", nullptr)) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(w, &pid);
    if (pid == ::GetCurrentProcessId()) return w;
  }
  return nullptr;
}

// Waits for the message box, reads it and presses its OK button. Found by
// its class rather than its title, so a box with a wrong title fails the
// test instead of hanging it.
std::optional<Shown> dismiss() {
  HWND box = nullptr;
  // Visible: set up in full, its place in the window order included.
  if (!kelvane::testing::eventually(
          [&] { return (box = findOwnMessageBox()) != nullptr && ::IsWindowVisible(box); }, 20s))
    return std::nullopt;
  Shown shown;
  wchar_t buffer[1024];
  const int titleLength = ::GetWindowTextW(box, buffer, 1024);
  shown.title.assign(buffer, static_cast<std::size_t>(std::max(titleLength, 0)));
  // A message box's text is the static control with the id 0xFFFF.
  const UINT textLength = ::GetDlgItemTextW(box, 0xFFFF, buffer, 1024);
  shown.text.assign(buffer, textLength);
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  return shown;
}

// Message boxes need a desktop: under Wine, an X display with a window
// manager.
TEST(PlatformWindows, AlertShowsTheTextAndWaitsForOk) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    GTEST_SKIP() << "no display to show a message box on";
  }
  struct Case {
    std::string title;
    std::string text;
    std::wstring shownTitle;
    std::wstring shownText;
  };
  const std::vector<Case> cases = {
      {"Kelvane Overlay Connector couldn't start",
       "Another program on this computer is using port 4456. Restart the computer and try again.",
       L"Kelvane Overlay Connector couldn't start",
       L"Another program on this computer is using port 4456. Restart the computer and try "
       L"again."},
      {"\xc3\x9c"
       "berlagerung \xe2\x80\x94 \xf0\x9f\x98\x80",
       "Gr\xc3\xb6\xc3\x9f"
       "e",
       L"\u00dcberlagerung \u2014 \U0001F600", L"Gr\u00f6\u00dfe"},
      // A broken byte or a NUL costs one character, never the rest.
      {"Broken \xff title", std::string("before\0after \xc3", 14), L"Broken \ufffd title",
       L"before\ufffdafter \ufffd"},
  };
  for (const auto& c : cases) {
    std::optional<Shown> shown;
    std::jthread user([&] { shown = dismiss(); });
    alert(c.title, c.text);  // returns only once the box has been dismissed
    user.join();
    ASSERT_TRUE(shown) << "no message box titled " << c.title;
    EXPECT_EQ(shown->title, c.shownTitle) << c.title;
    EXPECT_EQ(shown->text, c.shownText) << c.title;
  }
}

}  // namespace
}  // namespace kelvane::platform
