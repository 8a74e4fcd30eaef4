/*
 * Walks the byte stream as a state machine that can pause and resume at any byte: header bytes
 * gather in header_ until need_ of them are there, then payloadLeft_ counts the payload down to
 * the frame's end.
 */
#include "relay/frame_cursor.h"

#include <algorithm>

namespace kelvane::relay {

std::size_t FrameCursor::follow(std::string_view bytes, bool stopAtFrameEnd) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (payloadLeft_ > 0) {
      const std::uint64_t take = std::min<std::uint64_t>(payloadLeft_, bytes.size() - i);
      i += static_cast<std::size_t>(take);
      payloadLeft_ -= take;
      if (payloadLeft_ > 0) continue;
      frameEnded();
      if (stopAtFrameEnd) return i;
      continue;
    }
    header_[have_++] = static_cast<unsigned char>(bytes[i++]);
    if (have_ == 2) {
      const unsigned len7 = header_[1] & 0x7F;
      // A second byte of 0xFE means masked with a 16-bit length: 2 + 2 + 4 = 8 header bytes.
      need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) != 0 ? 4 : 0);
    }
    if (have_ < 2 || have_ < need_) continue;
    const unsigned len7 = header_[1] & 0x7F;
    std::uint64_t length = len7;
    if (len7 >= 126) {
      const std::size_t n = len7 == 126 ? 2 : 8;
      length = 0;
      for (std::size_t k = 0; k < n; ++k) length = (length << 8) | header_[2 + k];
    }
    have_ = 0;
    need_ = 2;
    payloadLeft_ = length;
    // No payload byte will come to end an empty frame, so it ends here.
    if (length == 0) {
      frameEnded();
      if (stopAtFrameEnd) return i;
    }
  }
  return i;
}

void FrameCursor::skipPayload(std::uint64_t n) {
  if (n == 0 || payloadLeft_ == 0) return;
  payloadLeft_ -= std::min(n, payloadLeft_);
  if (payloadLeft_ == 0) frameEnded();
}

}  // namespace kelvane::relay
