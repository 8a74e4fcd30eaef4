// Base64 with padding (RFC 4648), the same code on every OS.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::crypto {

std::string base64(std::string_view bytes);

}  // namespace kelvane::crypto
