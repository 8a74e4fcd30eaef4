#include "app/tray_icon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace kelvane::app {
namespace {

std::uint32_t littleEndian(std::span<const std::uint8_t> b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

std::uint32_t bigEndian32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Every image a 32-bit RGBA PNG (the desktops' small icons included), one
// per size the notification areas ask for.
TEST(TrayIcon, IsAnIcoOfSevenRgbaPngs) {
  const std::span<const std::uint8_t> ico(kTrayIcon);
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(littleEndian(ico, 0, 2), 0u);  // reserved
  EXPECT_EQ(littleEndian(ico, 2, 2), 1u);  // an icon, not a cursor
  const std::size_t count = littleEndian(ico, 4, 2);
  ASSERT_EQ(count, 7u);
  ASSERT_GE(ico.size(), 6 + 16 * count);

  constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint32_t> sizes;
  std::size_t end = 6 + 16 * count;
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    const std::size_t entry = 6 + 16 * i;
    const std::uint32_t size = ico[entry] == 0 ? 256 : ico[entry];
    EXPECT_EQ(ico[entry + 1], ico[entry]);            // square
    EXPECT_EQ(littleEndian(ico, entry + 4, 2), 1u);   // planes
    EXPECT_EQ(littleEndian(ico, entry + 6, 2), 32u);  // bits per pixel
    const std::size_t length = littleEndian(ico, entry + 8, 4);
    const std::size_t offset = littleEndian(ico, entry + 12, 4);
    ASSERT_GE(offset, end) << "images overlap the directory or each other";
    ASSERT_LE(offset + length, ico.size());
    end = offset + length;
    sizes.push_back(size);

    const auto png = ico.subspan(offset, length);
    ASSERT_GE(png.size(), 8u + 25 + 12);
    EXPECT_EQ(std::memcmp(png.data(), kPngSignature, sizeof kPngSignature), 0);
    EXPECT_EQ(std::memcmp(png.data() + 12, "IHDR", 4), 0);
    EXPECT_EQ(bigEndian32(png, 16), size);  // width
    EXPECT_EQ(bigEndian32(png, 20), size);  // height
    EXPECT_EQ(png[24], 8);                  // bits per channel
    EXPECT_EQ(png[25], 6);                  // colour type: RGBA
    EXPECT_EQ(std::memcmp(png.data() + png.size() - 8, "IEND", 4), 0) << "image cut short";
  }
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16, 20, 24, 32, 40, 48, 64}));
  EXPECT_EQ(end, ico.size());
}

}  // namespace
}  // namespace kelvane::app
