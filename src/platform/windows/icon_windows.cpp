#include "platform/windows/icon_windows.h"

#include <cstddef>

namespace kelvane::platform::windows {

namespace {

constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kEntrySize = 16;

std::uint32_t readLE(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

}  // namespace

std::optional<IconImage> pickIconImage(std::span<const std::uint8_t> ico, int size) {
  if (ico.size() < kHeaderSize || readLE(ico, 0, 2) != 0 || readLE(ico, 2, 2) != 1)
    return std::nullopt;
  const std::size_t count = readLE(ico, 4, 2);
  if (count == 0 || ico.size() < kHeaderSize + count * kEntrySize) return std::nullopt;

  std::optional<IconImage> best;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = kHeaderSize + i * kEntrySize;
    // A width of 0 stands for 256.
    const int width = ico[entry] == 0 ? 256 : ico[entry];
    const std::size_t length = readLE(ico, entry + 8, 4);
    const std::size_t offset = readLE(ico, entry + 12, 4);
    if (length == 0 || offset > ico.size() || length > ico.size() - offset) return std::nullopt;
    const IconImage image{ico.subspan(offset, length), width};
    const bool fits = width >= size;
    const bool better = !best || (fits && (best->width < size || width < best->width)) ||
                        (!fits && best->width < size && width > best->width);
    if (better) best = image;
  }
  return best;
}

HICON makeIcon(std::span<const std::uint8_t> ico, int size) {
  const auto image = pickIconImage(ico, size);
  if (!image) return nullptr;
  // The system copies what it needs; the bytes are only read.
  auto* bits = const_cast<std::uint8_t*>(
      image->bytes.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  constexpr DWORD kIconFormat = 0x00030000;
  return ::CreateIconFromResourceEx(bits, static_cast<DWORD>(image->bytes.size()), TRUE,
                                    kIconFormat, size, size, LR_DEFAULTCOLOR);
}

}  // namespace kelvane::platform::windows
