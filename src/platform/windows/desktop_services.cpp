#include "platform/windows/desktop_services.h"

#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/windows/path_check.h"
#include "platform/windows/wide.h"
#include "platform/windows/win32.h"

namespace kelvane::platform::windows {

namespace {

class Key {
 public:
  Key() = default;
  ~Key() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::unexpected<std::string> failed(LSTATUS code) {
  return std::unexpected(systemMessage(static_cast<unsigned long>(code)));
}

std::wstring inFolder(UINT (*folder)(LPWSTR, UINT), const wchar_t* name) {
  wchar_t buffer[MAX_PATH] = {};
  const UINT length = folder(buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return std::wstring(buffer, length) + L"\\" + name;
}

}  // namespace

bool startValueSet(const RegistryValue& value) {
  Key key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, value.key.c_str(), 0, KEY_QUERY_VALUE, key.out()) !=
      ERROR_SUCCESS)
    return false;
  DWORD type = REG_NONE;
  if (::RegQueryValueExW(key.get(), value.name.c_str(), nullptr, &type, nullptr, nullptr) !=
      ERROR_SUCCESS)
    return false;
  return type == REG_SZ || type == REG_EXPAND_SZ;
}

std::expected<void, std::string> writeStartValue(const RegistryValue& value,
                                                 const std::string& program) {
  const auto path = toWide(program);
  if (!path) return std::unexpected("The program's path is not valid text: " + program);
  Key key;
  if (const LSTATUS opened = ::RegCreateKeyExW(HKEY_CURRENT_USER, value.key.c_str(), 0, nullptr, 0,
                                               KEY_SET_VALUE, nullptr, key.out(), nullptr);
      opened != ERROR_SUCCESS)
    return failed(opened);
  // No arguments: a start at login always runs the tray mode.
  const std::wstring data = L"\"" + *path + L"\"";
  const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
  if (const LSTATUS written = ::RegSetValueExW(key.get(), value.name.c_str(), 0, REG_SZ,
                                               reinterpret_cast<const BYTE*>(data.c_str()), bytes);
      written != ERROR_SUCCESS)
    return failed(written);
  return {};
}

std::expected<void, std::string> deleteStartValue(const RegistryValue& value) {
  Key key;
  if (const LSTATUS opened = ::RegCreateKeyExW(HKEY_CURRENT_USER, value.key.c_str(), 0, nullptr, 0,
                                               KEY_SET_VALUE, nullptr, key.out(), nullptr);
      opened != ERROR_SUCCESS)
    return failed(opened);
  if (const LSTATUS deleted = ::RegDeleteValueW(key.get(), value.name.c_str());
      deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND)
    return failed(deleted);
  return {};
}

void forgetStartValue(const RegistryValue& value) {
  Key key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, value.key.c_str(), 0, KEY_SET_VALUE, key.out()) ==
      ERROR_SUCCESS)
    ::RegDeleteValueW(key.get(), value.name.c_str());
}

void removeLegacy() {
  forgetStartValue(kLegacyAutostartValue);
  if (const auto config = configDir()) removeTree(joinPath(*config, kLegacyFolderName));
}

void removeTree(const std::string& path) {
  const auto root = windowsPath(path);
  if (!root) return;
  // Without recursion: a deep tree cannot exhaust the stack. Folders go
  // last, the deepest first.
  std::vector<std::wstring> pending{*root};
  std::vector<std::wstring> folders;
  while (!pending.empty()) {
    const std::wstring current = std::move(pending.back());
    pending.pop_back();
    const DWORD attributes = ::GetFileAttributesW(current.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
      ::SetFileAttributesW(current.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      ::DeleteFileW(current.c_str());
      continue;
    }
    // A junction or a link to a folder: the link goes, what it points to
    // stays.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      ::RemoveDirectoryW(current.c_str());
      continue;
    }
    folders.push_back(current);
    WIN32_FIND_DATAW found{};
    const HANDLE search =
        ::FindFirstFileExW((current + L"\\*").c_str(), FindExInfoBasic, &found,
                           FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) continue;
    do {
      const std::wstring_view name(found.cFileName);
      if (name != L"." && name != L"..") pending.push_back(current + L"\\" + found.cFileName);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) ::RemoveDirectoryW(it->c_str());
}

std::wstring quoteArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return argument;
  // Backslashes are literal except before a quote, where they escape: those
  // before a quote, and before the closing quote, are doubled.
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::expected<void, std::string> launch(const std::wstring& program,
                                        const std::wstring& arguments) {
  std::wstring commandLine = quoteArgument(program) + L" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // No console (a console program would otherwise flash one) and no
  // inherited handles (the listening socket stays the program's).
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS, nullptr, nullptr, &startup, &process))
    return std::unexpected(systemMessage(::GetLastError()));
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

void openURL(const std::string& url) {
  const auto address = toWide(url);
  const std::wstring program = inFolder(&::GetSystemDirectoryW, L"rundll32.exe");
  if (!address || program.empty()) return;
  (void)launch(program, L"url.dll,FileProtocolHandler " + quoteArgument(*address));
}

void openFolder(const std::string& path) {
  const auto folder = toWide(path);
  const std::wstring program = inFolder(&::GetWindowsDirectoryW, L"explorer.exe");
  if (!folder || program.empty()) return;
  (void)launch(program, quoteArgument(*folder));
}

}  // namespace kelvane::platform::windows
