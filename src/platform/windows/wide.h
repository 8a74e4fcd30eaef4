// The program speaks UTF-8; Windows speaks UTF-16. Every text handed to a
// Windows call goes through here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::platform::windows {

// nullopt when `text` is not valid UTF-8 (or holds a NUL, which no Windows
// call takes inside a string).
std::optional<std::wstring> toWide(std::string_view text);
// For text that is only shown: every invalid byte and every NUL becomes
// U+FFFD, so nothing after them is lost.
std::wstring toWideLossy(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string fromWide(std::wstring_view text);

// The system's message for an error code as the system words it (full stop
// included), without the trailing line break; "error N" when it has none.
std::string systemMessage(unsigned long code);

}  // namespace kelvane::platform::windows
