#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/tray_icon.h"
#include "platform/platform.h"
#include "platform/windows/desktop_services.h"
#include "platform/windows/folder_dialog.h"
#include "platform/windows/icon_windows.h"
#include "platform/windows/wide.h"
#include "platform/windows/win32.h"
#include "test_support.h"

// clang-format off
#include <objbase.h>
#include <shellapi.h>
#include <shobjidl.h>
#include <tlhelp32.h>
// clang-format on

namespace kelvane::platform::windows {
namespace {

using namespace std::chrono_literals;
using kelvane::testing::TempDir;

// An ICO file with one entry per width, each image `length` bytes of its
// width's value, laid out after the directory.
std::vector<std::uint8_t> icoOf(const std::vector<int>& widths, std::uint32_t length = 4) {
  std::vector<std::uint8_t> out = {0, 0, 1, 0, static_cast<std::uint8_t>(widths.size()), 0};
  auto offset = static_cast<std::uint32_t>(6 + 16 * widths.size());
  for (const int width : widths) {
    const auto byte = static_cast<std::uint8_t>(width == 256 ? 0 : width);
    out.insert(out.end(), {byte, byte, 0, 0, 1, 0, 32, 0});
    for (const std::uint32_t field : {length, offset})
      for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(field >> shift));
    offset += length;
  }
  for (const int width : widths) out.insert(out.end(), length, static_cast<std::uint8_t>(width));
  return out;
}

TEST(WindowsIcon, PicksTheSmallestImageThatFillsTheSizeElseTheLargest) {
  const auto ico = icoOf({64, 16, 32, 256, 20});
  const std::vector<std::pair<int, int>> cases = {
      {16, 16}, {17, 20}, {20, 20}, {24, 32}, {48, 64}, {64, 64}, {65, 256}, {512, 256}, {1, 16}};
  for (const auto& [size, width] : cases) {
    const auto image = pickIconImage(ico, size);
    ASSERT_TRUE(image) << size;
    EXPECT_EQ(image->width, width) << size;
    ASSERT_FALSE(image->bytes.empty());
    EXPECT_EQ(image->bytes.front(), static_cast<std::uint8_t>(width)) << size;
  }
  const auto small = icoOf({16, 32});
  EXPECT_EQ(pickIconImage(small, 48)->width, 32);
}

TEST(WindowsIcon, RefusesFilesThatAreNoIcoOrPointOutsideThemselves) {
  const auto good = icoOf({16, 32});
  auto truncated = good;
  truncated.pop_back();
  auto cursor = good;
  cursor[2] = 2;
  auto none = good;
  none[4] = 0;
  auto huge = good;
  huge[6 + 8 + 3] = 0x80;  // first image 2 GiB long
  auto past = good;
  past[6 + 12 + 3] = 0x01;  // first image 16 MiB in
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"empty", {}},
      {"header only", {0, 0, 1, 0, 1, 0}},
      {"last byte missing", truncated},
      {"a cursor file", cursor},
      {"no images", none},
      {"length past the end", huge},
      {"offset past the end", past},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_FALSE(pickIconImage(bytes, 16)) << name;
    EXPECT_EQ(makeIcon(bytes, 16), nullptr) << name;
  }
}

TEST(WindowsIcon, TheProgramsIconDecodesAtTheNotificationAreaSizes) {
  for (const int size : {16, 20, 24, 32, 40, 48, 64}) {
    const auto image = pickIconImage(app::kTrayIcon, size);
    ASSERT_TRUE(image) << size;
    EXPECT_EQ(image->width, size);
    const HICON icon = makeIcon(app::kTrayIcon, size);
    ASSERT_NE(icon, nullptr) << size << ": " << systemMessage(::GetLastError());
    ICONINFO info{};
    ASSERT_TRUE(::GetIconInfo(icon, &info));
    BITMAP bitmap{};
    ::GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof(bitmap), &bitmap);
    EXPECT_EQ(bitmap.bmWidth, size);
    if (info.hbmColor != nullptr) ::DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) ::DeleteObject(info.hbmMask);
    ::DestroyIcon(icon);
  }
}

// A key of its own under HKEY_CURRENT_USER, removed with what it holds.
class TestKey {
 public:
  TestKey()
      : path_(L"Software\\Kelvane Overlay Connector Tests\\Run " +
              std::to_wstring(::GetCurrentProcessId())) {}
  ~TestKey() { ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str()); }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  RegistryValue value(const std::wstring& name) const { return {path_, name}; }
  bool exists() const {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    ::RegCloseKey(key);
    return true;
  }
  void set(const std::wstring& name, DWORD type, const void* data, DWORD size) const {
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, path_.c_str(), name.c_str(), type, data, size),
              ERROR_SUCCESS);
  }
  // The value's type and data as a string; type REG_NONE when it is absent.
  std::pair<DWORD, std::wstring> get(const std::wstring& name) const {
    DWORD type = REG_NONE;
    wchar_t data[1024] = {};
    DWORD size = sizeof(data);
    if (::RegGetValueW(HKEY_CURRENT_USER, path_.c_str(), name.c_str(), RRF_RT_ANY | RRF_NOEXPAND,
                       &type, data, &size) != ERROR_SUCCESS)
      return {REG_NONE, L""};
    return {type, std::wstring(data)};
  }
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

TEST(WindowsStartAtLogin, WritesTheQuotedPathAsAStringAndDeletesIt) {
  TestKey key;
  const auto value = key.value(L"Kelvane Overlay Connector");
  EXPECT_FALSE(startValueSet(value));
  // Deleting what is not there (in a key that is not there either) works.
  EXPECT_TRUE(deleteStartValue(value));

  const std::string program = "C:\\Apps\\Kelvane Overlay Connector.exe";
  ASSERT_TRUE(writeStartValue(value, program));
  EXPECT_TRUE(startValueSet(value));
  EXPECT_EQ(
      key.get(value.name),
      std::make_pair(DWORD{REG_SZ}, std::wstring(L"\"C:\\Apps\\Kelvane Overlay Connector.exe\"")));
  // Written again from elsewhere: one value, the new path.
  ASSERT_TRUE(writeStartValue(value, "D:\\Ströme\\kelvane.exe"));
  EXPECT_EQ(key.get(value.name).second, L"\"D:\\Str\u00f6me\\kelvane.exe\"");

  ASSERT_TRUE(deleteStartValue(value));
  EXPECT_FALSE(startValueSet(value));
  EXPECT_EQ(key.get(value.name).first, DWORD{REG_NONE});
  EXPECT_TRUE(deleteStartValue(value));
}

TEST(WindowsStartAtLogin, OnlyAStringValueCountsAsOn) {
  TestKey key;
  const wchar_t text[] = L"%LOCALAPPDATA%\\Programs\\k.exe";
  const DWORD number = 1;
  struct Case {
    const wchar_t* name;
    DWORD type;
    const void* data;
    DWORD size;
    bool on;
  };
  const std::vector<Case> cases = {
      {L"string", REG_SZ, text, sizeof(text), true},
      {L"expandable", REG_EXPAND_SZ, text, sizeof(text), true},
      {L"empty string", REG_SZ, L"", sizeof(wchar_t), true},
      {L"number", REG_DWORD, &number, sizeof(number), false},
      {L"bytes", REG_BINARY, text, sizeof(text), false},
      {L"list", REG_MULTI_SZ, L"a\0", 3 * sizeof(wchar_t), false},
  };
  for (const auto& c : cases) {
    key.set(c.name, c.type, c.data, c.size);
    EXPECT_EQ(startValueSet(key.value(c.name)), c.on) << fromWide(c.name);
  }
  // The value that counts is the one named, not any other in the key.
  EXPECT_FALSE(startValueSet(key.value(L"absent")));
}

TEST(WindowsStartAtLogin, AFailureCarriesTheSystemsMessage) {
  TestKey key;
  // A volatile key can hold no lasting key below it.
  HKEY parent = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key.path().c_str(), 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &parent, nullptr),
            ERROR_SUCCESS);
  ::RegCloseKey(parent);
  const RegistryValue below{key.path() + L"\\Run", L"Kelvane Overlay Connector"};
  for (const bool on : {true, false}) {
    const auto result = on ? writeStartValue(below, "C:\\k.exe") : deleteStartValue(below);
    ASSERT_FALSE(result) << on;
    EXPECT_EQ(result.error(), systemMessage(ERROR_CHILD_MUST_BE_VOLATILE)) << on;
    EXPECT_FALSE(result.error().empty());
  }
}

TEST(WindowsStartAtLogin, ForgettingAValueNeverCreatesItsKey) {
  TestKey key;
  forgetStartValue(key.value(L"Kelvane OBS Connector"));
  EXPECT_FALSE(key.exists());
  const wchar_t text[] = L"\"C:\\old.exe\"";
  key.set(L"Kelvane OBS Connector", REG_SZ, text, sizeof(text));
  key.set(L"Another", REG_SZ, text, sizeof(text));
  forgetStartValue(key.value(L"Kelvane OBS Connector"));
  EXPECT_EQ(key.get(L"Kelvane OBS Connector").first, DWORD{REG_NONE});
  EXPECT_EQ(key.get(L"Another").first, DWORD{REG_SZ});
}

TEST(WindowsRemoveTree, RemovesEverythingInsideButNotWhatALinkPointsTo) {
  TempDir dir;
  dir.put("old/settings.json", "{}");
  dir.put("old/logs/a/b/c/deep.log", "x");
  dir.put("old/readonly.txt", "r");
  const auto readOnly = (dir / "old/readonly.txt").wstring();
  ::SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY);
  dir.put("outside/keep.txt", "keep");
  const auto link = (dir / "old/link").wstring();
  const auto target = (dir / "outside").wstring();
  const bool linked = ::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                                            SYMBOLIC_LINK_FLAG_DIRECTORY |
                                                SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;

  removeTree(dir.str() + "\\old");
  EXPECT_FALSE(std::filesystem::exists(dir / "old"));
  EXPECT_TRUE(std::filesystem::exists(dir / "outside/keep.txt")) << "linked: " << linked;

  // Gone already, or never there: nothing happens.
  removeTree(dir.str() + "\\old");
  removeTree(dir.str() + "\\nul");
  dir.put("file.txt", "f");
  removeTree(dir.str() + "\\file.txt");
  EXPECT_FALSE(std::filesystem::exists(dir / "file.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir / "outside/keep.txt"));
}

// Programs split their command line back into arguments the way
// CommandLineToArgvW does.
TEST(WindowsLaunch, QuotedArgumentsComeBackAsTheyWere) {
  const std::vector<std::wstring> cases = {
      L"plain",
      L"",
      L"two words",
      L"C:\\Program Files\\Kelvane\\",
      L"C:\\dir\\",
      L"say \"hi\"",
      L"back\\\\\"slash",
      L"trailing\\\\",
      L"\t tab",
      L"https://panel.example/control-panel.html?a=1&b=\"2\"",
      L"\\\\server\\share\\Jörg ✓",
  };
  for (const auto& argument : cases) {
    const std::wstring line = L"program.exe " + quoteArgument(argument) + L" next";
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(count, 3) << fromWide(line);
    EXPECT_EQ(std::wstring(argv[1]), argument) << fromWide(line);
    EXPECT_EQ(std::wstring(argv[2]), L"next") << fromWide(line);
    ::LocalFree(argv);
  }
  EXPECT_EQ(quoteArgument(L"url.dll,FileProtocolHandler"), L"url.dll,FileProtocolHandler");
}

bool running(const std::wstring& image) {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  bool found = false;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !found;
       more = ::Process32NextW(snapshot, &entry)) {
    found = ::CompareStringOrdinal(entry.szExeFile, -1, image.c_str(), -1, TRUE) == CSTR_EQUAL;
  }
  ::CloseHandle(snapshot);
  return found;
}

void endAll(const std::wstring& image) {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (::CompareStringOrdinal(entry.szExeFile, -1, image.c_str(), -1, TRUE) != CSTR_EQUAL)
      continue;
    if (const HANDLE process =
            ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID)) {
      ::TerminateProcess(process, 0);
      ::WaitForSingleObject(process, 10'000);
      ::CloseHandle(process);
    }
  }
  ::CloseHandle(snapshot);
}

TEST(WindowsLaunch, StartsAProgramWithoutWaitingForItAndReportsOneThatCannotStart) {
  TempDir dir;
  const auto self = executablePath();
  ASSERT_TRUE(self);
  // A copy of the sleeper under a name no other test uses, found by it.
  const std::wstring image = L"kelvane launched sleeper.exe";
  const auto program = std::filesystem::path(dir.str()) / image;
  std::filesystem::copy_file(
      std::filesystem::path(toWide(*self).value()).parent_path() / "kelvane-test-sleeper.exe",
      program);
  ASSERT_TRUE(launch(program.wstring(), quoteArgument(L"an argument")));
  EXPECT_TRUE(kelvane::testing::eventually([&] { return running(image); }, 10s));
  endAll(image);

  const auto missing = launch((std::filesystem::path(dir.str()) / "missing.exe").wstring(), L"");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), systemMessage(ERROR_FILE_NOT_FOUND));
}

TEST(WindowsFolderDialog, OnlyItemsWithAFileSystemPathGiveOne) {
  ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  TempDir dir;
  const std::vector<std::pair<std::wstring, bool>> cases = {
      {std::filesystem::path(dir.str()).wstring(), true},
      // The computer's top level: a place, not a folder.
      {L"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}", false},
  };
  for (const auto& [name, hasPath] : cases) {
    IShellItem* item = nullptr;
    ASSERT_EQ(::SHCreateItemFromParsingName(name.c_str(), nullptr, IID_IShellItem,
                                            reinterpret_cast<void**>(&item)),
              S_OK)
        << fromWide(name);
    const std::string path = fileSystemPath(item);
    item->Release();
    if (hasPath) {
      EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(toWide(path).value()),
                                              std::filesystem::path(name)))
          << path;
    } else {
      EXPECT_EQ(path, "") << fromWide(name);
    }
  }
  ::CoUninitialize();
}

}  // namespace
}  // namespace kelvane::platform::windows
