// Both OSes' path grammars, checked on every OS: the rules are string work,
// and a Windows rule broken on Linux is a Windows bug all the same.
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"

namespace kelvane::platform::paths {
namespace {

constexpr auto kPosix = Grammar::posix;
constexpr auto kWindows = Grammar::windows;

const char* nameOf(Grammar grammar) {
  return grammar == kPosix ? "posix" : "windows";
}

TEST(Paths, ParentStopsAtTheRoot) {
  const struct {
    Grammar grammar;
    std::string path, parent;
  } cases[] = {
      {kPosix, "/", "/"},
      {kPosix, "", ""},
      {kPosix, "a", ""},
      {kPosix, "/a", "/"},
      {kPosix, "a/b", "a"},
      {kPosix, "a//b//", "a"},
      {kPosix, "/x/y/z", "/x/y"},
      {kPosix, "//a", "/"},
      {kPosix, "a\\b", ""},  // a backslash is part of a POSIX name
      {kWindows, "C:\\", "C:\\"},
      {kWindows, "C:", "C:"},
      {kWindows, "C:\\a", "C:\\"},
      {kWindows, "C:/a/", "C:/"},
      {kWindows, "C:\\a\\b", "C:\\a"},
      {kWindows, "C:\\a/b\\\\c", "C:\\a/b"},
      {kWindows, "C:a", "C:"},
      {kWindows, "\\\\server\\share", "\\\\server\\share"},
      {kWindows, "\\\\server\\share\\", "\\\\server\\share\\"},
      {kWindows, "\\\\server\\share\\a", "\\\\server\\share\\"},
      {kWindows, "\\\\server\\share\\a\\b", "\\\\server\\share\\a"},
      {kWindows, "//server/share/a", "//server/share/"},
      {kWindows, "\\a", "\\"},
      {kWindows, "\\", "\\"},
      {kWindows, "a\\b", "a"},
      {kWindows, "a/b", "a"},
      {kWindows, "a", ""},
      {kWindows, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parentDir(c.grammar, c.path), c.parent) << nameOf(c.grammar) << ' ' << c.path;
  }
}

// The last name decides whether a chosen folder is the profiles folder
// itself, so each separator of the grammar must end it.
TEST(Paths, BaseNameIsTheLastNameWhicheverSeparatorEndsIt) {
  const struct {
    Grammar grammar;
    std::string path, name;
  } cases[] = {
      {kPosix, "/", ""},
      {kPosix, "", ""},
      {kPosix, "a", "a"},
      {kPosix, "/x/Kelvane Overlay Profiles", "Kelvane Overlay Profiles"},
      {kPosix, "/x/Kelvane Overlay Profiles//", "Kelvane Overlay Profiles"},
      {kPosix, "/x/a\\b", "a\\b"},  // a backslash is part of a POSIX name
      {kWindows, "D:/x/Kelvane Overlay Profiles", "Kelvane Overlay Profiles"},
      {kWindows, "D:\\x/Kelvane Overlay Profiles/", "Kelvane Overlay Profiles"},
      {kWindows, "D:\\x\\Kelvane Overlay Profiles\\", "Kelvane Overlay Profiles"},
      {kWindows, "D:Kelvane Overlay Profiles", "Kelvane Overlay Profiles"},
      {kWindows, "D:\\", ""},
      {kWindows, "D:", ""},
      {kWindows, "\\\\server\\share\\", ""},
      {kWindows, "//server/share/p", "p"},
      {kWindows, "a/b", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baseName(c.grammar, c.path), c.name) << nameOf(c.grammar) << ' ' << c.path;
  }
}

TEST(Paths, JoinAddsOneSeparatorWhereNeeded) {
  const struct {
    Grammar grammar;
    std::string dir, name, joined;
  } cases[] = {
      {kPosix, "", "n", "n"},
      {kPosix, "d", "n", "d/n"},
      {kPosix, "d/", "n", "d/n"},
      {kPosix, "/", "n", "/n"},
      {kPosix, "d\\", "n", "d\\/n"},
      {kWindows, "", "n", "n"},
      {kWindows, "d", "n", "d\\n"},
      {kWindows, "d/", "n", "d/n"},
      {kWindows, "C:\\", "n", "C:\\n"},
      {kWindows, "C:", "n", "C:n"},
      {kWindows, "\\\\s\\share", "n", "\\\\s\\share\\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinPath(c.grammar, c.dir, c.name), c.joined) << nameOf(c.grammar) << ' ' << c.dir;
  }
}

// A network share keeps its "\\server\share" root, and ".." never climbs
// above a root.
TEST(Paths, CleaningKeepsTheRoot) {
  const struct {
    Grammar grammar;
    std::string path, clean;
  } cases[] = {
      {kPosix, "/a/./b/../c", "/a/c"},
      {kPosix, "/../a", "/a"},
      {kPosix, "a/../../b", "../b"},
      {kPosix, "a//b/", "a/b"},
      {kPosix, "/", "/"},
      {kPosix, "a\\..\\b", "a\\..\\b"},
      {kPosix, "", "."},
      {kWindows, "\\\\nas\\share\\Streaming\\Kelvane Overlay Profiles",
       "\\\\nas\\share\\Streaming\\Kelvane Overlay Profiles"},
      {kWindows, "\\\\nas\\share", "\\\\nas\\share"},
      {kWindows, "\\\\nas\\share\\..\\x", "\\\\nas\\share\\x"},
      {kWindows, "//nas/share/a//b/", "\\\\nas\\share\\a\\b"},
      {kWindows, "C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {kWindows, "C:/a/b", "C:\\a\\b"},
      {kWindows, "C:\\..\\a", "C:\\a"},
      {kWindows, "C:..\\a", "C:..\\a"},
      {kWindows, "\\a\\..\\..\\b", "\\b"},
      {kWindows, "a\\..\\..\\b", "..\\b"},
      {kWindows, "", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.grammar, c.path), c.clean) << nameOf(c.grammar) << ' ' << c.path;
  }
}

std::string repeated(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(unit);
  return out;
}

// What Windows would read as a device, change silently or not hold at all
// is refused by name; what it reads as written passes, without its prefix.
TEST(Paths, WindowsRefusesDevicesAndNamesItWouldAlter) {
  const std::string emoji = "\xF0\x9F\x8E\xA5";  // two UTF-16 units
  const struct {
    std::string path;
    std::string plain;   // when taken
    std::string reason;  // when refused
  } cases[] = {
      {"C:\\p\\g\\p.json", "C:\\p\\g\\p.json", ""},
      {"c:/p/g/p.json", "c:/p/g/p.json", ""},
      {"g\\.\\..\\p.json", "g\\.\\..\\p.json", ""},
      {"\\\\?\\C:\\p\\x.json", "C:\\p\\x.json", ""},
      {"\\\\?\\unc\\nas\\share\\x.json", "\\\\nas\\share\\x.json", ""},
      {"\\\\nas\\share\\x.json", "\\\\nas\\share\\x.json", ""},
      {"g\\console.json", "g\\console.json", ""},
      {"g\\" + std::string(255, 'n'), "g\\" + std::string(255, 'n'), ""},
      {"g\\" + repeated(emoji, 127) + "n", "g\\" + repeated(emoji, 127) + "n", ""},
      {"g\\nul.json", "", "reserved by Windows for a device"},
      {"g\\NUL", "", "reserved by Windows for a device"},
      {"g\\Con .txt", "", "reserved by Windows for a device"},
      {"g\\com1.tar.gz", "", "reserved by Windows for a device"},
      {"g\\LpT9", "", "reserved by Windows for a device"},
      {"g\\COM\xc2\xb9.json", "", "reserved by Windows for a device"},
      {"g\\conout$", "", "reserved by Windows for a device"},
      {"aux\\g\\p.json", "", "reserved by Windows for a device"},
      {"g/prn/p.json", "", "reserved by Windows for a device"},
      {"\\\\?\\C:\\g\\nul.json", "", "reserved by Windows for a device"},
      {"g\\p.json:stream", "", "does not allow"},
      {"C:\\g\\x:y", "", "does not allow"},
      {"g\\*.json", "", "does not allow"},
      {"g\\tab\there", "", "does not allow"},
      {"g\\p.json.", "", "ends in a dot or space"},
      {"g\\p ", "", "ends in a dot or space"},
      {"g\\" + std::string(256, 'n'), "", "too long"},
      {"g\\" + repeated(emoji, 128), "", "too long"},
      {"\\\\.\\pipe\\kelvane", "", "device and namespace paths"},
      {"\\\\.\\C:\\x.json", "", "device and namespace paths"},
      {"//./C:/x.json", "", "device and namespace paths"},
      {"\\??\\C:\\x.json", "", "device and namespace paths"},
  };
  for (const auto& c : cases) {
    const auto plain = plainWindowsPath(c.path);
    if (c.reason.empty()) {
      EXPECT_TRUE(plain && *plain == c.plain) << c.path << ": " << (plain ? *plain : plain.error());
    } else {
      ASSERT_FALSE(plain) << c.path;
      EXPECT_NE(plain.error().find(c.reason), std::string::npos) << c.path << ": " << plain.error();
    }
  }
}

// files.h's calls speak the running OS's grammar, whichever it is.
TEST(Paths, TheFileLayerUsesItsOSGrammar) {
  const std::string sep(1, kPathSeparator);
  const Grammar os = kPathSeparator == '/' ? kPosix : kWindows;
  EXPECT_EQ(platform::joinPath("d", "n"), "d" + sep + "n");
  EXPECT_EQ(platform::parentDir("a/b/c"), parentDir(os, "a/b/c"));
  EXPECT_EQ(platform::cleanPath("a/./b//c/.."), "a" + sep + "b");
}

}  // namespace
}  // namespace kelvane::platform::paths
