// An in-memory stream for protocol tests: the input is scripted in pieces
// (each read takes from one piece only, so a split anywhere is exact), the
// output is captured, any operation can be made to fail, and deadlines are
// honoured without waiting.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/stream.h"

namespace kelvane::testing {

class MemoryStream final : public net::Stream {
 public:
  // What a read finds once the scripted input is used up: the end of the
  // stream, or a peer that stays silent.
  enum class End { eof, silence };

  explicit MemoryStream(std::vector<std::string> pieces = {}, End end = End::eof)
      : pieces_(pieces.begin(), pieces.end()), end_(end) {}

  // `input` in pieces of `size` bytes (1: every byte on its own).
  static std::shared_ptr<MemoryStream> inPieces(std::string_view input, std::size_t size,
                                                End end = End::eof) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < input.size(); at += size)
      pieces.emplace_back(input.substr(at, size));
    return std::make_shared<MemoryStream>(std::move(pieces), end);
  }
  // `input` cut once, at `at`.
  static std::shared_ptr<MemoryStream> cutAt(std::string_view input, std::size_t at,
                                             End end = End::eof) {
    return std::make_shared<MemoryStream>(
        std::vector<std::string>{std::string(input.substr(0, at)), std::string(input.substr(at))},
        end);
  }

  // Operation `n` (reads and writes, counted from 0) and every one after it
  // fail with `kind`, as on a connection that broke.
  void failFrom(std::size_t n, net::Error::Kind kind = net::Error::Kind::system) {
    std::lock_guard lock(mu_);
    failFrom_ = n;
    failKind_ = kind;
  }
  std::size_t operations() const {
    std::lock_guard lock(mu_);
    return operations_;
  }
  net::Deadline readDeadline() const {
    std::lock_guard lock(mu_);
    return readDeadline_;
  }
  std::string written() const {
    std::lock_guard lock(mu_);
    return written_;
  }

  net::Result<std::size_t> read(std::span<char> into) override {
    std::unique_lock lock(mu_);
    if (auto failed = operation()) return std::unexpected(*failed);
    while (!pieces_.empty() && pieces_.front().empty()) pieces_.pop_front();
    if (pieces_.empty()) {
      if (end_ == End::eof) return net::fail(net::Error::Kind::eof, "EOF");
      // Nothing more can arrive: a deadline has as good as passed; without
      // one the read waits for a close, as on a socket.
      if (readDeadline_ != net::kNoDeadline)
        return net::fail(net::Error::Kind::timeout, "read: i/o timeout");
      wake_.wait(lock, [&] { return closed_; });
      return net::fail(net::Error::Kind::closed, "use of closed network connection");
    }
    std::string& piece = pieces_.front();
    const std::size_t n = std::min(into.size(), piece.size());
    std::memcpy(into.data(), piece.data(), n);
    piece.erase(0, n);
    return n;
  }
  net::Result<void> write(std::string_view data) override {
    return writeParts(std::span(&data, 1));
  }
  net::Result<void> writeParts(std::span<const std::string_view> parts) override {
    std::lock_guard lock(mu_);
    if (auto failed = operation()) return std::unexpected(*failed);
    for (const auto part : parts) written_.append(part);
    return {};
  }

  void setReadDeadline(net::Deadline d) override {
    std::lock_guard lock(mu_);
    readDeadline_ = d;
  }
  void setWriteDeadline(net::Deadline) override {}  // writes never block

  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    wake_.notify_all();
  }
  bool closed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // Counts an operation; the error it ends with, if any.
  std::optional<net::Error> operation() {
    const std::size_t n = operations_++;
    if (closed_) return net::Error{net::Error::Kind::closed, "use of closed network connection"};
    if (failFrom_ && n >= *failFrom_) return net::Error{failKind_, "injected failure"};
    return std::nullopt;
  }

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::string> pieces_;
  End end_;
  std::string written_;
  std::size_t operations_ = 0;
  std::optional<std::size_t> failFrom_;
  net::Error::Kind failKind_ = net::Error::Kind::system;
  net::Deadline readDeadline_ = net::kNoDeadline;
  bool closed_ = false;
};

}  // namespace kelvane::testing
