// Icons from the bytes of an ICO file, at the size the system asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/windows/win32.h"

namespace kelvane::platform::windows {

// One image of an ICO file: its bytes (a PNG or a DIB) and its width.
struct IconImage {
  std::span<const std::uint8_t> bytes;
  int width = 0;
};

// The image to show at `size` pixels: the smallest that is at least that
// wide, else the largest. nullopt when `ico` is no well-formed ICO file
// (every entry must lie inside it).
std::optional<IconImage> pickIconImage(std::span<const std::uint8_t> ico, int size);

// An icon of `size` pixels made from the best image of `ico`; null when
// there is none or the system cannot decode it. The caller destroys it.
HICON makeIcon(std::span<const std::uint8_t> ico, int size);

}  // namespace kelvane::platform::windows
