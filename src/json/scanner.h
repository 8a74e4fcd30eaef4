// Reading the JSON the program meets, and nothing more general:
//  - valid: grammar-only check of one JSON text (tolerates invalid UTF-8 inside strings,
//    duplicate names and numbers of any size); validUtf8: strict RFC 3629 check of bytes.
//  - eachMember / members / stringText: the members of one object, with each value's
//    raw text, for requests and small records such as settings.
// All of it is non-recursive and never throws, whatever the input.
#pragma once

#include <functional>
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

// Calls `visit` with each member of `text`, in order: its name decoded, its value as it
// stands in the text. Visits one member at a time, so a message of many members costs
// no more than its largest name. False when `text` is not one valid JSON object, or as
// soon as `visit` returns false.
bool eachMember(std::string_view text,
                const std::function<bool(const std::string& name, std::string_view value)>& visit);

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

}  // namespace kelvane::json
