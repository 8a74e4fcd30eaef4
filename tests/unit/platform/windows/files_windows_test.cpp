// The file layer on Windows: paths that must never reach a Windows call as
// they are, drive and UNC roots, and files other programs hold open.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/windows/path_check.h"
#include "platform/windows/wide.h"
#include "platform/windows/win32.h"
// After windows.h, which it needs: FSCTL_SET_REPARSE_POINT.
#include <winioctl.h>
#include "share/messages.h"
#include "share/profiles.h"
#include "share/scan.h"
#include "share/write.h"
#include "share/write_told.h"
#include "test_support.h"

namespace kelvane::platform {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Everything below `root`, relative, with "/" and a trailing "/" for folders.
std::vector<std::string> treeOf(const TempDir& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root.str())) {
    out.push_back(fs::relative(e.path(), root.str()).generic_string() +
                  (e.is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string contentOf(const std::string& path) {
  auto bytes = readFile(path);
  return bytes ? *bytes : "<" + bytes.error().text + ">";
}

TEST(WindowsPaths, BadPathsAreRefusedBeforeAnyWindowsCall) {
  const TempDir root;
  root.put("g/keep.json", "{}");
  const auto before = treeOf(root);
  std::string tooDeep = root.str();
  while (tooDeep.size() <= 32767 + 400) tooDeep += "\\" + std::string(200, 'd');
  const struct {
    std::string path;  // below root unless absolute
    std::string reason;
  } cases[] = {
      {"g\\\xff.json", "not valid UTF-8"},
      {"g\\\xc3(.json", "not valid UTF-8"},
      {std::string("g\\a\0b.json", 10), "not valid UTF-8"},
      {"g\\nul.json", "reserved by Windows for a device"},
      {"g\\NUL", "reserved by Windows for a device"},
      {"g\\Con .txt", "reserved by Windows for a device"},
      {"g\\com1.tar.gz", "reserved by Windows for a device"},
      {"g\\LpT9", "reserved by Windows for a device"},
      {"g\\COM\xc2\xb9.json", "reserved by Windows for a device"},
      {"g\\conout$", "reserved by Windows for a device"},
      {"aux\\g\\p.json", "reserved by Windows for a device"},
      {"g/prn/p.json", "reserved by Windows for a device"},
      {"g\\p.json:stream", "does not allow"},
      {"g\\*.json", "does not allow"},
      {"g\\p.json.", "ends in a dot or space"},
      {"g\\p ", "ends in a dot or space"},
      {"g\\" + std::string(256, 'n'), "too long"},
      {tooDeep, "too long"},
      {"\\\\.\\pipe\\kelvane", "device and namespace paths"},
      {"\\\\.\\C:\\x.json", "device and namespace paths"},
  };
  for (const auto& c : cases) {
    const std::string path =
        c.path.find(':') == 1 || c.path.starts_with("\\\\") ? c.path : root.str() + "\\" + c.path;
    SCOPED_TRACE(windows::printablePath(c.path));
    const std::string good = root.str() + "\\g\\keep.json";
    const std::vector<std::pair<const char*, FileError>> errors = [&] {
      std::vector<std::pair<const char*, FileError>> out;
      const auto add = [&](const char* op, auto result) {
        if (result) {
          out.push_back({op, FileError{.text = "succeeded"}});
        } else {
          out.push_back({op, result.error()});
        }
      };
      add("open", readFile(path));
      add("open", NewFile::create(path));
      add("stat", statPath(path, true));
      add("lstat", statPath(path, false));
      add("open", listDir(path));
      add("mkdir", makeDirs(path));
      add("remove", removeFile(path));
      add("remove", removeDir(path));
      add("sync", syncDir(path));
      add("rename", renameReplace(path, good));
      add("rename", renameReplace(good, path));
      add("",
          replaceFile(path, "{}", {.retries = RetryPolicy{.attempts = 2, .sleep = [](auto) {}}}));
      return out;
    }();
    for (const auto& [op, error] : errors) {
      SCOPED_TRACE(error.text);
      if (*op != '\0') {
        EXPECT_TRUE(error.text.starts_with(std::string(op) + " ")) << op;
      }
      EXPECT_NE(error.text.find(c.reason), std::string::npos);
      EXPECT_FALSE(error.is(FileError::Kind::notExist));
      EXPECT_TRUE(windows::toWide(error.text)) << "the message itself is valid UTF-8";
    }
    EXPECT_EQ(treeOf(root), before);
    EXPECT_EQ(contentOf(good), "{}");
  }
}

TEST(WindowsPaths, LongPathsWorkWithoutTheMaxPathLimit) {
  const TempDir root;
  std::string deep = root.str();
  while (deep.size() < 1000) deep += "/" + std::string(100, 'd');
  const std::string file = deep + "\\" + std::string(200, 'f');
  const auto written = replaceFile(file, "{\"deep\":true}");
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(contentOf(file), "{\"deep\":true}");
  const auto listing = listDir(deep, true);
  ASSERT_TRUE(listing) << listing.error().text;
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ((*listing)[0].name, std::string(200, 'f'));
  EXPECT_EQ((*listing)[0].info->size, 13);
  // "." and ".." resolve as Windows always resolves them.
  EXPECT_EQ(contentOf(deep + "\\.\\..\\" + std::string(100, 'd') + "\\" + std::string(200, 'f')),
            "{\"deep\":true}");
  EXPECT_TRUE(removeFile(file));
  for (; deep != root.str(); deep = parentDir(deep)) ASSERT_TRUE(removeDir(deep)) << deep;
  EXPECT_TRUE(fs::is_empty(root.str()));
}

TEST(WindowsPaths, ADeviceNameInTheSharedFolderIsNeverOpened) {
  const TempDir root;
  // A file that Windows' own path rules make unreachable: only the long
  // form creates it, and plain calls would reach the device instead.
  root.put("g/p.json", "{}");
  const std::wstring literal = *windows::windowsPath(root.str()) + L"\\g\\nul.json";
  HANDLE h = ::CreateFileW(literal.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
  // Nothing but the long form removes it again either.
  const struct Remove {
    const std::wstring& path;
    ~Remove() { ::DeleteFileW(path.c_str()); }
  } remove{literal};
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(h, "{}", 2, &written, nullptr));
  ::CloseHandle(h);

  share::FileCache files;
  const auto changed = share::scan(root.str(), files, std::chrono::system_clock::now());
  ASSERT_TRUE(changed) << changed.error().text;
  EXPECT_EQ(std::vector<std::string>(changed->begin(), changed->end()),
            std::vector<std::string>{"g/p.json"});
  const auto read = readFile(root.str() + "\\g\\nul.json");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().text.find("reserved by Windows for a device"), std::string::npos);
  // Nor can a panel reach it.
  share::ShareMsg request;
  request.ID = 1;
  request.Path = "g/nul.json";
  request.Data = "[]";
  EXPECT_EQ(testing::writeAndTell(share::FolderState::ok, root.str(), files, request).reply,
            share::errorMsg(1, "g/nul.json", share::kErrNotProfile));
  const auto listing = listDir(root.str() + "\\g");
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 2u);
  EXPECT_EQ((*listing)[0].name, "nul.json");
}

// Another process holding a file open without delete sharing, as editors,
// virus scanners and sync clients do; it lets go on release() or at the end.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, inRead = nullptr;
    if (!::CreatePipe(&outRead, &outWrite, &inherit, 0) ||
        !::CreatePipe(&inRead, &stdin_, &inherit, 0)) {
      ADD_FAILURE() << "pipes: " << ::GetLastError();
      return;
    }
    ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(stdin_, HANDLE_FLAG_INHERIT, 0);
    wchar_t self[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring exe =
        fs::path(std::wstring(self, length)).parent_path() / L"kelvane-hold-file.exe";
    std::wstring commandLine = L"\"" + exe + L"\" \"" + *windows::toWide(path) + L"\"";
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = inRead;
    start.hStdOutput = outWrite;
    start.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    const bool started = ::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                          0, nullptr, nullptr, &start, &info);
    ::CloseHandle(inRead);
    ::CloseHandle(outWrite);
    if (!started) {
      ADD_FAILURE() << "start " << windows::fromWide(exe) << ": " << ::GetLastError();
      ::CloseHandle(outRead);
      return;
    }
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
    char line[16] = {};
    DWORD got = 0;
    ::ReadFile(outRead, line, sizeof line - 1, &got, nullptr);
    ::CloseHandle(outRead);
    EXPECT_TRUE(std::string_view(line).starts_with("held")) << line;
  }
  ~Holder() {
    release();
    if (process_ != nullptr) ::CloseHandle(process_);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Closes the holder's input and waits until it has let go of the file.
  void release() {
    if (stdin_ != nullptr) ::CloseHandle(stdin_);
    stdin_ = nullptr;
    if (process_ != nullptr) {
      EXPECT_EQ(::WaitForSingleObject(process_, 10'000), WAIT_OBJECT_0);
    }
  }

 private:
  HANDLE stdin_ = nullptr;
  HANDLE process_ = nullptr;
};

// A link at `link` to `target`, checked to be there (a link call that
// answers success without making one counts as none), or why not.
std::optional<std::string> linked(const fs::path& link) {
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::nullopt;
  }
  return (attributes == INVALID_FILE_ATTRIBUTES ? "nothing at " : "no reparse point at ") +
         link.string();
}

std::optional<std::string> makeSymlink(const fs::path& link, const fs::path& target, bool folder) {
  // Developer mode lets a user make links without the privilege.
  constexpr DWORD kUnprivileged = 0x2;
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                             kUnprivileged | (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0))) {
    return "CreateSymbolicLinkW: " + windows::systemMessage(::GetLastError());
  }
  return linked(link);
}

std::optional<std::string> makeJunction(const fs::path& link, const fs::path& target) {
  fs::create_directory(link);
  HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "open: " + windows::systemMessage(::GetLastError());
  // The mount point form of REPARSE_DATA_BUFFER: the target in the NT
  // namespace, then an empty name to print.
  const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
  struct {
    DWORD tag;
    WORD dataLength, reserved, substituteOffset, substituteLength, printOffset, printLength;
    WCHAR names[1024];
  } buffer{};
  buffer.tag = IO_REPARSE_TAG_MOUNT_POINT;
  buffer.substituteLength = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
  buffer.printOffset = static_cast<WORD>(buffer.substituteLength + sizeof(WCHAR));
  std::copy(substitute.begin(), substitute.end(), buffer.names);
  buffer.dataLength = static_cast<WORD>(4 * sizeof(WORD) + buffer.printOffset + sizeof(WCHAR));
  DWORD returned = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, &buffer, 8 + buffer.dataLength,
                                    nullptr, 0, &returned, nullptr);
  const DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return "FSCTL_SET_REPARSE_POINT: " + windows::systemMessage(code);
  return linked(link);
}

// Everything below `dir` with its content, to show that nothing changed.
std::map<std::string, std::string> contentBelow(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), dir).generic_string()] =
        e.is_directory() ? "/" : std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// Symbolic links and junctions below the profiles root are no profiles and
// no group folders: the scan passes over them and every write through them
// is refused, so nothing outside is read or written.
TEST(WindowsLinks, LinksAndJunctionsBelowTheRootAreNeitherReadNorWrittenThrough) {
  const std::string secret = R"({"secret":1})";
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const fs::path& root, const fs::path& outside)> make;
    std::string path;  // written to
  };
  const std::vector<Case> cases = {
      {"file symlink",
       [](const fs::path& root, const fs::path& outside) {
         return makeSymlink(root / "g" / "link.json", outside / "secret.json", false);
       },
       "g/link.json"},
      {"folder symlink",
       [](const fs::path& root, const fs::path& outside) {
         return makeSymlink(root / "ext", outside / "dir", true);
       },
       "ext/config.json"},
      {"junction",
       [](const fs::path& root, const fs::path& outside) {
         return makeJunction(root / "ext", outside / "dir");
       },
       "ext/config.json"},
      {"junction, new file",
       [](const fs::path& root, const fs::path& outside) {
         return makeJunction(root / "ext", outside / "dir");
       },
       "ext/planted.json"},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir base;
    const fs::path root = base / "root", outside = base / "outside";
    fs::create_directories(outside / "dir");
    fs::create_directories(root / "g");
    std::ofstream(outside / "secret.json", std::ios::binary) << secret;
    std::ofstream(outside / "dir" / "config.json", std::ios::binary) << secret;
    std::ofstream(root / "g" / "real.json", std::ios::binary) << "{}";
    if (const auto why = c.make(root, outside)) {
      std::cout << "[ NOTE     ] " << c.name << " cannot be made here: " << *why << "\n";
      continue;
    }
    ++made;
    const auto before = contentBelow(outside);
    share::FileCache files;
    auto changed = share::scan(root.string(), files, std::chrono::system_clock::now());
    ASSERT_TRUE(changed) << changed.error().text;
    EXPECT_EQ(std::vector<std::string>(changed->begin(), changed->end()),
              std::vector<std::string>{"g/real.json"});
    for (const std::optional<std::string>& named :
         {std::optional<std::string>(share::version(secret)), std::optional<std::string>()}) {
      for (const std::string data : {"{}", ""}) {
        share::ShareMsg request;
        request.ID = 5;
        request.Path = c.path;
        request.Base = named;
        request.Data = data;
        const auto out =
            testing::writeAndTell(share::FolderState::ok, root.string(), files, request);
        EXPECT_EQ(out.reply, share::errorMsg(5, c.path, share::kErrNotProfile));
      }
    }
    EXPECT_EQ(contentBelow(outside), before);
    EXPECT_EQ(files.size(), 1u);
  }
  if (made == 0) GTEST_SKIP() << "neither symbolic links nor junctions can be made here";
}

TEST(WindowsSharing, AHeldFileIsRetriedThenAnsweredWithTheErrorAndLeftWhole) {
  const TempDir root;
  root.put("g/p.json", "{\"v\":1}");
  const std::string target = root.str() + "\\g\\p.json";
  Holder holder(target);
  int pauses = 0;
  const RetryPolicy few{.attempts = 3, .sleep = [&](auto) { ++pauses; }};

  auto written = replaceFile(target, "{\"v\":2}", {.retries = few});
  ASSERT_FALSE(written);
  EXPECT_EQ(pauses, 3);
  EXPECT_TRUE(written.error().text.starts_with("rename " + root.str() + "\\g\\.p.json."))
      << written.error().text;
  EXPECT_NE(written.error().text.find(" " + target + ": "), std::string::npos);

  // Through the shared folder's write: the writer gets the same text, for a
  // replace and for a delete.
  share::FileCache files;
  share::ShareMsg request;
  request.ID = 7;
  request.Path = "g/p.json";
  request.Base = share::version("{\"v\":1}");
  for (const std::string data : {"{\"v\":3}", ""}) {
    SCOPED_TRACE(data);
    request.Data = data;
    pauses = 0;
    const auto out = testing::writeAndTell(share::FolderState::ok, root.str(), files, request,
                                           share::Durability::flush, few);
    EXPECT_TRUE(
        out.reply.str().starts_with(data.empty() ? R"({"error":"remove )" : R"({"error":"rename )"))
        << out.reply;
    EXPECT_TRUE(out.reply.str().ends_with(R"(","id":7,"op":"error","path":"g/p.json"})"))
        << out.reply;
    EXPECT_FALSE(out.notice);
    EXPECT_EQ(pauses, 3);
  }
  EXPECT_EQ(contentOf(target), "{\"v\":1}");
  EXPECT_EQ(treeOf(root), (std::vector<std::string>{"g/", "g/p.json"}));
}

TEST(WindowsSharing, AWriteSucceedsOnceTheHolderLetsGo) {
  const TempDir root;
  root.put("g/p.json", "{\"v\":1}");
  const std::string target = root.str() + "\\g\\p.json";
  Holder holder(target);
  int pauses = 0;
  // The holder lets go during the second pause.
  const RetryPolicy patient{.attempts = 20, .sleep = [&](auto) {
                              if (++pauses == 2) holder.release();
                            }};
  auto written = replaceFile(target, "{\"v\":2}", {.retries = patient});
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(contentOf(target), "{\"v\":2}");
  EXPECT_EQ(treeOf(root), (std::vector<std::string>{"g/", "g/p.json"}));
}

}  // namespace
}  // namespace kelvane::platform
