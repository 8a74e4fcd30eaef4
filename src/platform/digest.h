// SHA-1 and SHA-256 from the OS's crypto library (OpenSSL's libcrypto on
// Linux, CNG on Windows): hardware-accelerated where the machine allows.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kelvane::platform {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

Sha1Digest sha1(std::string_view data);
Sha256Digest sha256(std::string_view data);

}  // namespace kelvane::platform
