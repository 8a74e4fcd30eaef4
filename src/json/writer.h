// Writing JSON: compact output with HTML-safe escaping and U+FFFD repair.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane::json {

// Appends `text` as one JSON string, quotes included.
void jsonStr(std::string& out, std::string_view text);

// The decimal JSON text of `n`, appended or returned.
void jsonNum(std::string& out, std::int64_t n);
std::string jsonNum(std::int64_t n);

}  // namespace kelvane::json
