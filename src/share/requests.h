// What a panel asks on "/files": one JSON object per message, member names in
// any letter case, the "data" member kept as its raw JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::share {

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
// (not a single JSON object, or a known member of the wrong type). The last of
// duplicate members wins.
std::optional<ShareMsg> decodeShareMsg(std::string_view msg);

}  // namespace kelvane::share
