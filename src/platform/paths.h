// The lexical rules of file paths in each OS's grammar: string work only, no
// OS call, so both grammars build and are tested on every OS. files.h's
// parentDir, joinPath and cleanPath apply the running OS's grammar; the
// Windows file layer checks every path with plainWindowsPath before it turns
// to Windows.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kelvane::platform::paths {

// POSIX: "/" separates and roots. Windows: "\" or "/" separate, and a path
// may start with a drive ("C:\", or "C:" for the drive's current folder), a
// share ("\\server\share\") or a bare separator.
enum class Grammar { posix, windows };

// Parent folder of a path ("" for a bare name); a root is its own parent.
std::string parentDir(Grammar grammar, const std::string& path);
// `name` in the folder `dir`; "C:" joins without a separator.
std::string joinPath(Grammar grammar, const std::string& dir, const std::string& name);
// The last name of a path, separators after it ignored ("" for a root or
// nothing): "b" for "a/b/", and on Windows for "C:\a/b" and "C:b" too.
std::string baseName(Grammar grammar, std::string_view path);
// The path without repeated separators, "." and the ".." that a name before
// them cancels (none above a root), in the grammar's own separator, the root
// kept; "." for nothing. Links are not looked at.
std::string cleanPath(Grammar grammar, std::string_view path);

// For a path in valid UTF-8 without NULs: the plain path it names (a
// long-path prefix "\\?\" or "\\?\UNC\" taken off), or why Windows cannot
// be handed it: a device or namespace path ("\\.\", "\??\"), or a name that
// Windows reserves for a device ("nul.json", "Con .txt", "COM1"), would
// silently change (trailing dot or space), cannot hold (characters like '*'
// or ':'), or holds more than 255 UTF-16 units.
std::expected<std::string, std::string> plainWindowsPath(std::string_view path);

}  // namespace kelvane::platform::paths
