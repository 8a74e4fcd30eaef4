#include "net/reader.h"

#include <cstring>

namespace kelvane::net {

Reader::Reader(Stream& stream, std::size_t size) : stream_(&stream), buf_(size, '\0') {}

Result<std::size_t> Reader::read(std::span<char> into) {
  if (into.empty()) return 0;
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (into.size() >= buf_.size()) return stream_->read(into);
    auto n = stream_->read(std::span(buf_.data(), buf_.size()));
    if (!n) return n;
    end_ = *n;
  }
  const std::size_t n = std::min(into.size(), end_ - begin_);
  std::memcpy(into.data(), buf_.data() + begin_, n);
  begin_ += n;
  return n;
}

Result<void> Reader::readFull(std::span<char> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    auto n = read(into.subspan(done));
    if (!n) return std::unexpected(n.error());
    done += *n;
  }
  return {};
}

Result<std::size_t> Reader::fill() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  auto n = stream_->read(std::span(buf_.data() + end_, buf_.size() - end_));
  if (n) end_ += *n;
  return n;
}

}  // namespace kelvane::net
