#include "relay/frame_cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::relay {
namespace {

// A frame with `n` payload bytes, each length form, masked or not.
std::string frame(std::uint8_t first, std::uint64_t n, bool masked) {
  std::string out(1, static_cast<char>(first));
  const char maskBit = masked ? static_cast<char>(0x80) : 0;
  if (n <= 125) {
    out += static_cast<char>(maskBit | static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(maskBit | 126);
    for (int s = 8; s >= 0; s -= 8) out += static_cast<char>(n >> s);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int s = 56; s >= 0; s -= 8) out += static_cast<char>(n >> s);
  }
  if (masked) out += "\x11\x22\x33\x44";
  return out + std::string(n, 'p');
}

// Frames of every length form, masked (towards OBS) and not (towards the
// page), empty ones and a close among them.
struct Stream {
  std::string bytes;
  std::vector<std::size_t> ends;  // where each frame ends
  std::size_t closeEnd = 0;
};

Stream stream(bool masked) {
  Stream s;
  for (const auto& [first, n] : std::vector<std::pair<std::uint8_t, std::uint64_t>>{{0x81, 5},
                                                                                    {0x89, 0},
                                                                                    {0x02, 125},
                                                                                    {0x80, 126},
                                                                                    {0x82, 65535},
                                                                                    {0x82, 65536},
                                                                                    {0x88, 2},
                                                                                    {0x8A, 0}}) {
    s.bytes += frame(first, n, masked);
    s.ends.push_back(s.bytes.size());
    if (first == 0x88) s.closeEnd = s.bytes.size();
  }
  return s;
}

TEST(FrameCursor, FindsEveryFrameEndHoweverTheBytesArrive) {
  for (const bool masked : {false, true}) {
    const Stream s = stream(masked);
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{3}, std::size_t{13}, std::size_t{4096}, s.bytes.size()}) {
      SCOPED_TRACE(testing::Message() << "masked " << masked << ", pieces of " << piece);
      FrameCursor cursor;
      std::vector<std::size_t> ends;
      std::size_t closeEnd = 0;
      std::size_t at = 0;
      while (at < s.bytes.size()) {
        const std::string_view next =
            std::string_view(s.bytes).substr(at, std::min(piece, s.bytes.size() - at));
        const std::size_t n = cursor.follow(next, true);
        ASSERT_GT(n, 0u);
        at += n;
        if (cursor.atBoundary()) {
          ends.push_back(at);
          if (cursor.closeSeen()) closeEnd = at;
        }
      }
      EXPECT_EQ(ends, s.ends);
      EXPECT_EQ(closeEnd, s.closeEnd);
    }
  }
}

TEST(FrameCursor, FollowsWholeStretchesAndPayloadMovedElsewhere) {
  const Stream s = stream(false);
  FrameCursor cursor;
  // Up to the 64 KiB frame's payload, which moves without being looked at.
  const std::size_t header = s.ends[4] + 10;
  EXPECT_EQ(cursor.follow(std::string_view(s.bytes).substr(0, header)), header);
  EXPECT_FALSE(cursor.atBoundary());
  EXPECT_EQ(cursor.payloadLeft(), 65536u);
  cursor.skipPayload(65000);
  EXPECT_EQ(cursor.payloadLeft(), 536u);
  cursor.skipPayload(536);
  EXPECT_TRUE(cursor.atBoundary());
  EXPECT_FALSE(cursor.closeSeen());
  const std::string_view rest = std::string_view(s.bytes).substr(s.ends[5]);
  EXPECT_EQ(cursor.follow(rest), rest.size());
  EXPECT_TRUE(cursor.atBoundary());
}

}  // namespace
}  // namespace kelvane::relay
