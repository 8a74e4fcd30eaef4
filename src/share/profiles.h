// What a profile is: which relative paths name profile files, where they
// live below the chosen folder, what content they may hold and how a
// content's version is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane::share {

inline constexpr std::string_view kProfilesDirName = "Kelvane Overlay Profiles";
inline constexpr std::int64_t kMaxFileSize = 50'331'648;  // 48 MiB
// Folder levels below the profiles root that hold profiles ("group" and
// "group/sub"): the scan walks these and the watch watches them.
inline constexpr int kFolderLevels = 2;

// "group/name.json" or "group/sub/name.json", each segment 1-64 of
// [A-Za-z0-9_-] starting with a letter or digit, no Windows device names.
bool validPath(std::string_view path);

// The folder holding the profiles: `dir` itself when its last element is the
// profiles folder's name in any letter case, else that name below `dir`.
std::string profilesRoot(const std::string& dir);

// First 8 bytes of the SHA-256 of `bytes`, as 16 lowercase hex digits.
std::string version(std::string_view bytes);

// Content a profile may hold: one JSON text that is also valid UTF-8, since
// every message carrying it goes out in a WebSocket text frame and browsers
// drop the whole connection on a text frame that is not UTF-8.
bool validContent(std::string_view bytes);

}  // namespace kelvane::share
