// Where the WebSocket frames of a relayed byte stream begin and end, found
// from their headers alone: the relay passes the bytes on untouched, and
// knows where it may put a frame of its own between them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvane::relay {

class FrameCursor {
 public:
  // Follows the stream's next bytes; with `stopAtFrameEnd`, only up to the
  // end of the first frame that ends among them. Returns the bytes taken.
  std::size_t follow(std::string_view bytes, bool stopAtFrameEnd = false);
  // Passes over `n` payload bytes (at most payloadLeft()) moved elsewhere.
  void skipPayload(std::uint64_t n);

  bool atBoundary() const { return have_ == 0 && payloadLeft_ == 0; }
  std::uint64_t payloadLeft() const { return payloadLeft_; }
  // The frame that ended last was a close frame.
  bool closeSeen() const { return closeSeen_; }

 private:
  void frameEnded() { closeSeen_ = (header_[0] & 0x0F) == 8; }

  std::array<unsigned char, 14> header_{};
  std::size_t have_ = 0;  // header bytes so far
  std::size_t need_ = 2;  // header bytes in all, once the second is known
  std::uint64_t payloadLeft_ = 0;
  bool closeSeen_ = false;
};

}  // namespace kelvane::relay
