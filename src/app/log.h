// Log lines of the headless mode: standard error, one whole line per event,
// prefixed with the local date and time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/desktop.h"
#include "platform/end_requests.h"

namespace kelvane::app {

// "YYYY/MM/DD HH:MM:SS " in local time.
std::string logPrefix(std::chrono::system_clock::time_point when);
void logLine(std::string_view text);

// The lines both modes log: the start, and each change of the number of
// relay sessions with the last one's OBS address and page origin.
std::string startLine(std::string_view folder);
std::string sessionLine(int active, std::string_view obsAddress, std::string_view origin);
// The last line: how the program ended.
std::string_view stopLine(platform::TrayEnd why);
std::string_view stopLine(platform::EndCause why);
// Watching the shared folder failed, with why; the periodic read goes on.
std::string watchLine(std::string_view why);

// A double-quoted string with backslash escapes, as Go's %q writes it, so a
// Windows folder shows its backslashes doubled.
std::string quotedText(std::string_view text);

}  // namespace kelvane::app
