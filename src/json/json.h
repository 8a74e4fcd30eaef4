// The JSON the program reads and writes, and nothing more general:
//  - valid: grammar-only check of one JSON text (tolerates invalid UTF-8 inside strings,
//    duplicate names and numbers of any size); validUtf8: strict RFC 3629 check of bytes.
//  - decodeShareMsg: a panel's request on /files, with the raw text of its "data" member.
//  - members / stringText: the members of one object, for small records such as settings.
//  - jsonStr / jsonNum: compact output with HTML-safe escaping and U+FFFD repair.
// All of it is non-recursive and never throws, whatever the input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::json {

// True when `text` is exactly one JSON value, optionally surrounded by space, tab, CR and LF.
bool valid(std::string_view text) noexcept;

// True when `bytes` is well-formed UTF-8: no overlong forms, no encoded surrogates,
// nothing above U+10FFFF.
bool validUtf8(std::string_view bytes) noexcept;

// A panel's request. Base is never an empty text: "base":"" decodes as no base.
// Data is the "data" member's JSON text verbatim: empty when absent, "null" when null.
struct ShareMsg {
  // Every member has an initializer so that designated initializers may leave any out.
  std::string Op{};
  std::int64_t ID = 0;
  std::string Path{};
  std::optional<std::string> Base{};
  std::string Data{};
  bool Sync = false;

  bool operator==(const ShareMsg&) const = default;
};

// Decodes one request; nullopt means the message is to be dropped without a reply
// (not a single JSON object, or a known member of the wrong type).
std::optional<ShareMsg> decodeShareMsg(std::string_view msg);

// One member of an object: its name decoded, its value as it stands in the text.
struct Member {
  std::string name;
  std::string_view value;  // a view into the decoded text
};

// The members of `text`, in order, when it is one valid JSON value that is an
// object; an empty list for any other valid value; nullopt when it is not
// valid JSON.
std::optional<std::vector<Member>> members(std::string_view text);

// The text of a string member's value as members() gave it (quotes
// included), escapes decoded and invalid UTF-8 replaced by U+FFFD; empty for
// a value that is not a string.
std::string stringText(std::string_view value);

// Whether member name `key` is `lowerName` with letter case ignored, the way
// Unicode simple folding does it for ASCII names: ASCII letters, plus U+017F
// (long s) for 's' and U+212A (Kelvin sign) for 'k'.
bool nameFolds(std::string_view key, std::string_view lowerName) noexcept;

// Appends `text` as one JSON string, quotes included.
void jsonStr(std::string& out, std::string_view text);

// The decimal JSON text of `n`, appended or returned.
void jsonNum(std::string& out, std::int64_t n);
std::string jsonNum(std::int64_t n);

}  // namespace kelvane::json
