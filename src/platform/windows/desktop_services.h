// The desktop services that need no window: opening addresses and folders
// with the system's own openers, start at login as a value under the
// user's Run key, and the removal of the predecessor's leftovers.
#pragma once

#include <expected>
#include <string>

namespace kelvane::platform::windows {

// A value under a key of HKEY_CURRENT_USER.
struct RegistryValue {
  std::wstring key;
  std::wstring name;
};

inline constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline const RegistryValue kAutostartValue{kRunKey, L"Kelvane Overlay Connector"};
inline const RegistryValue kLegacyAutostartValue{kRunKey, L"Kelvane OBS Connector"};
inline constexpr char kLegacyFolderName[] = "Kelvane OBS Connector";

// Whether the value exists and holds a string (REG_SZ or REG_EXPAND_SZ);
// what it says is not looked at.
bool startValueSet(const RegistryValue& value);
// Writes `program`, in double quotes so that a space in the path does not
// split it, as the value (REG_SZ), creating the key when missing. The
// error is the system's message.
std::expected<void, std::string> writeStartValue(const RegistryValue& value,
                                                 const std::string& program);
// Deleting a value that is not there succeeds.
std::expected<void, std::string> deleteStartValue(const RegistryValue& value);
// Deletes the value if its key exists; failures are ignored.
void forgetStartValue(const RegistryValue& value);
// The predecessor's start-at-login value and configuration folder.
void removeLegacy();

// Removes a file or a folder with everything inside it, as far as it can;
// links inside are removed, never followed. A path that does not exist is
// no failure.
void removeTree(const std::string& path);

// `argument` as one argument of a Windows command line, quoted only when
// needed, the way programs split their command line back into arguments.
std::wstring quoteArgument(const std::wstring& argument);
// Starts `program` (a full path) with `arguments` already quoted, with no
// console and without inheriting handles, and does not wait for it.
std::expected<void, std::string> launch(const std::wstring& program, const std::wstring& arguments);

// The system's openers: rundll32 for addresses, Explorer for folders, from
// the system's own folders rather than wherever a search would find them.
void openURL(const std::string& url);
void openFolder(const std::string& path);

}  // namespace kelvane::platform::windows
