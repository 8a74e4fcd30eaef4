// A buffered reader over a stream. The HTTP layer reads request heads
// through it and hands it over together with the connection, so bytes that
// arrived behind a head are never lost.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "net/stream.h"

namespace kelvane::net {

class Reader {
 public:
  static constexpr std::size_t kDefaultSize = 4096;

  explicit Reader(Stream& stream, std::size_t size = kDefaultSize);

  // Reads what is buffered, or else at least one byte from the stream.
  // A read at least as large as the buffer bypasses it.
  Result<std::size_t> read(std::span<char> into);
  Result<void> readFull(std::span<char> into);

  // For parsers that need to look at the bytes before consuming them.
  std::string_view buffered() const { return {buf_.data() + begin_, end_ - begin_}; }
  void consume(std::size_t n) { begin_ += n; }
  // Reads more bytes from the stream behind what is buffered, growing the
  // buffer when it is full (callers bound the total themselves).
  Result<std::size_t> fill();

  Stream& stream() const { return *stream_; }

 private:
  Stream* stream_;
  std::string buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace kelvane::net
