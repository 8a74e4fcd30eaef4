// The JSON validity check and the request decoder; where simdjson must agree
// (valid UTF-8, no surrogate escapes, no numbers beyond 64 bits, moderate
// depth), the two validity answers are compared.
#include <simdjson.h>

#include <cstdint>
#include <string_view>

#include "json/scanner.h"
#include "json/writer.h"
#include "share/requests.h"

namespace {

bool comparable(std::string_view s) {
  if (!kelvane::json::validUtf8(s)) return false;
  int depth = 0;
  std::size_t digits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '[' || c == '{') depth++;
    if (depth > 512) return false;
    digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
    if (digits > 15 || c == 'e' || c == 'E' || c == '.') return false;
    if (c == '\\' && i + 2 < s.size() && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool ours = kelvane::json::valid(text);
  if (auto msg = kelvane::share::decodeShareMsg(text)) {
    if (!ours) __builtin_trap();  // a decoded request is always valid JSON
    if (!msg->Data.empty() && !kelvane::json::valid(msg->Data)) __builtin_trap();
  }
  std::string out;
  kelvane::json::jsonStr(out, text);
  if (!kelvane::json::valid(out) || !kelvane::json::validUtf8(out)) __builtin_trap();
  if (comparable(text)) {
    static simdjson::dom::parser parser;
    const simdjson::padded_string padded(text);
    const bool theirs = parser.parse(padded).error() == simdjson::SUCCESS;
    if (ours != theirs) __builtin_trap();
  }
  return 0;
}
