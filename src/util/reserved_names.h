// The names Windows keeps for devices, refused as profile path segments on
// every OS (a shared folder may sync to Windows) and checked again by the
// Windows file layer, which knows more forms of them.
#pragma once

#include <string>
#include <string_view>

#include "util/text.h"

namespace kelvane::util {

// (?i)^(con|prn|aux|nul|com[0-9]|lpt[0-9])$
inline bool matchReservedName(std::string_view name) {
  if (name.size() != 3 && name.size() != 4) return false;
  const std::string folded = lowerAscii(name);
  if (folded.size() == 3)
    return folded == "con" || folded == "prn" || folded == "aux" || folded == "nul";
  const std::string_view stem = std::string_view(folded).substr(0, 3);
  return (stem == "com" || stem == "lpt") && folded[3] >= '0' && folded[3] <= '9';
}

}  // namespace kelvane::util
