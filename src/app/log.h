// Log lines of the headless mode: standard error, one whole line per event,
// prefixed with the local date and time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kelvane::app {

// "YYYY/MM/DD HH:MM:SS " in local time.
std::string logPrefix(std::chrono::system_clock::time_point when);
void logLine(std::string_view text);

// A double-quoted string with backslash escapes, as Go's %q writes it, so a
// Windows folder shows its backslashes doubled.
std::string quotedText(std::string_view text);

}  // namespace kelvane::app
