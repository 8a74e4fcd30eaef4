// Every path of the program reaches a Windows call through here: checked,
// turned into UTF-16 and made absolute with the \\?\ prefix.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kelvane::platform::windows {

// The wide path to hand to Windows, or why `path` is refused: not UTF-8 (or
// holding a NUL), one that paths::plainWindowsPath refuses (a name Windows
// reserves for a device, would silently change or cannot hold, a device or
// namespace path), or too long.
//
// The result is always absolute and long-path prefixed ("\\?\C:\..." or
// "\\?\UNC\server\share\..."): the program works the same for any length
// up to the system's limit of 32767 characters, with no cliff at MAX_PATH
// and no dependence on the LongPathsEnabled setting. The prefix turns off
// Windows' own clean-up of the path, so GetFullPathNameW does it first
// ('/' to '\', "." and ".." resolved lexically, as Windows always does);
// what that clean-up would alter silently is refused above instead.
std::expected<std::wstring, std::string> windowsPath(std::string_view path);

// `path` as it can be shown in a message: invalid UTF-8 and NULs replaced by
// U+FFFD.
std::string printablePath(std::string_view path);

}  // namespace kelvane::platform::windows
