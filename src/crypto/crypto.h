// SHA-1 for the WebSocket accept value and SHA-256 for file versions, over
// the platform's crypto library; Base64 with padding, the same code on every OS.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane::crypto {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

Sha1Digest sha1(std::string_view data);
Sha256Digest sha256(std::string_view data);
std::string base64(std::string_view bytes);

}  // namespace kelvane::crypto
