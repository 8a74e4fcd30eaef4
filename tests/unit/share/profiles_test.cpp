#include "share/profiles.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/files.h"
#include "share/messages.h"

namespace kelvane::share {
namespace {

TEST(ValidPath, AcceptsOnlyProfilePathsOneOrTwoLevelsDown) {
  struct Case {
    std::string path;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"show/lower-third.json", true},
      {"show/scenes/intro.json", true},
      {"Show_1/Scene-2/a.json", true},
      {"con1/a.json", true},
      {"show/console.json", true},
      {"show/" + std::string(64, 'a') + ".json", true},
      {"show/" + std::string(65, 'a') + ".json", false},
      {std::string(64, 'g') + "/a.json", true},
      {std::string(65, 'g') + "/a.json", false},
      {"readme.json", false},
      {"show/scenes/old/x.json", false},
      {"show/a.JSON", false},
      {"show/x.txt", false},
      {"show/.json", false},
      {"show/a.b.json", false},
      {"show/-a.json", false},
      {"show/_a.json", false},
      {"show/my scene.json", false},
      {"con/a.json", false},
      {"show/COM1.json", false},
      {"show/lpt9.json", false},
      {"show/Nul.json", false},
      {"AUX/x/a.json", false},
      {"../a.json", false},
      {"show/../a.json", false},
      {"show\\a.json", false},
      {"C:/show/a.json", false},
      {"/show/a.json", false},
      {"show//a.json", false},
      {"show/a.json/", false},
      {"show/Müller.json", false},
      {".json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validPath(c.path), c.valid) << c.path;
}

TEST(ProfilesRoot, UsesTheProfilesFolderItselfOrTheOneBelow) {
  struct Case {
    std::string dir;
    std::string root;
  };
  const std::vector<Case> cases = {
      {"/home/u/Streaming", "/home/u/Streaming/Kelvane Overlay Profiles"},
      {"/home/u/Streaming/", "/home/u/Streaming/Kelvane Overlay Profiles"},
      {"/home/u//a/./b/../Streaming", "/home/u/a/Streaming/Kelvane Overlay Profiles"},
      {"/home/u/Kelvane Overlay Profiles", "/home/u/Kelvane Overlay Profiles"},
      {"/home/u/kelvane overlay PROFILES/", "/home/u/kelvane overlay PROFILES/"},
      // KELVIN SIGN and LONG S fold onto k and s.
      {"/x/\u212Aelvane Overlay Profile\u017F", "/x/\u212Aelvane Overlay Profile\u017F"},
      {"/x/Kelvane Overlay Profiles2", "/x/Kelvane Overlay Profiles2/Kelvane Overlay Profiles"},
      {"rel", "rel/Kelvane Overlay Profiles"},
  };
  // Written with "/", tried with the system's own separator.
  const auto native = [](std::string path) {
    std::replace(path.begin(), path.end(), '/', platform::kPathSeparator);
    return path;
  };
  for (const auto& c : cases) EXPECT_EQ(profilesRoot(native(c.dir)), native(c.root)) << c.dir;
  // As typed on Windows, where "/" separates as well.
  if (platform::kPathSeparator == '\\') {
    EXPECT_EQ(profilesRoot("D:/x/Kelvane Overlay Profiles"), "D:/x/Kelvane Overlay Profiles");
  }
}

TEST(Version, IsTheSha256PrefixOfTheBytes) {
  EXPECT_EQ(version(R"({"title":"Welcome","size":2})"), "b9c46a84da75a210");
  EXPECT_EQ(version(R"({"title":"Goodbye","size":3})"), "09de500b6ed5e464");
}

TEST(ValidContent, RequiresJsonThatIsAlsoUtf8) {
  EXPECT_TRUE(validContent(R"({"a":"Müller"})"));
  EXPECT_TRUE(validContent("\"text\""));
  EXPECT_FALSE(validContent("{\"a\":\"\xff\"}"));  // JSON grammar allows it; browsers do not
  EXPECT_FALSE(validContent("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(validContent(""));
}

TEST(Messages, MatchTheProtocolByteForByte) {
  FileCache one, other;
  one.put("show/lower-third.json", 0, 28, "b9c46a84da75a210", R"({"title":"Welcome","size":2})");
  const DiskFile& goodbye = other.put("show/lower-third.json", 0, 28, "09de500b6ed5e464",
                                      R"({"title":"Goodbye","size":3})");
  struct Case {
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {folderMsg({"D:\\Streaming\\Shared", true, false, FolderState::ok}),
       R"({"op":"folder","path":"D:\\Streaming\\Shared","picker":true,"picking":false,"state":"ok"})"},
      {folderMsg({"", false, false, FolderState::none}),
       R"({"op":"folder","path":"","picker":false,"picking":false,"state":"none"})"},
      {folderMsg({"a\"<b>&ü", false, true, FolderState::unchecked}),
       R"({"op":"folder","path":"a\"\u003cb\u003e\u0026ü","picker":false,"picking":true,"state":""})"},
      {allMsg({}), R"({"op":"all","files":{}})"},
      {allMsg(one),
       R"({"op":"all","files":{"show/lower-third.json":{"v":"b9c46a84da75a210","data":{"title":"Welcome","size":2}}}})"},
      {changedMsg("show/lower-third.json", &goodbye).str(),
       R"({"op":"changed","path":"show/lower-third.json","v":"09de500b6ed5e464","data":{"title":"Goodbye","size":3}})"},
      {changedMsg("show/lower-third.json", nullptr).str(),
       R"({"op":"changed","path":"show/lower-third.json","v":null,"data":null})"},
      {conflictMsg(7, "show/lower-third.json", &goodbye).str(),
       R"({"op":"conflict","id":7,"path":"show/lower-third.json","v":"09de500b6ed5e464","data":{"title":"Goodbye","size":3}})"},
      {conflictMsg(-1, "p", nullptr).str(),
       R"({"op":"conflict","id":-1,"path":"p","v":null,"data":null})"},
      {wroteMsg(7, "show/lower-third.json", "b9c46a84da75a210"),
       R"({"id":7,"op":"wrote","path":"show/lower-third.json","v":"b9c46a84da75a210"})"},
      {wroteMsg(8, "show/lower-third.json", ""),
       R"({"id":8,"op":"wrote","path":"show/lower-third.json","v":null})"},
      {errorMsg(9, "notes.txt", "Not a profile file"),
       R"({"error":"Not a profile file","id":9,"op":"error","path":"notes.txt"})"},
      {errorMsg(0, "bad\xff", "x"),
       "{\"error\":\"x\",\"id\":0,\"op\":\"error\",\"path\":\"bad\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace kelvane::share
