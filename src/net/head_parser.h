// Beast's HTTP/1.1 parser, fed from a Reader, with the parsed message kept
// in our own strings. Beast's own field container stores offsets in 16 bits
// and throws on a field of 64 KiB; these containers hold any size that the
// head limit lets through. Shared by the request and the response side.
// Internal to net/.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/reader.h"

namespace kelvane::net {

enum class FeedResult { done, needMore, tooLarge, malformed };

struct ParsedMessage {
  std::string method;                                       // requests
  std::string target;                                       // requests
  int status = 0;                                           // responses
  std::vector<std::pair<std::string, std::string>> fields;  // as received, in order
  std::string body;  // at most the parser's body limit; only with `readBody`
};

template <bool isRequest>
class MessageParser final : public boost::beast::http::basic_parser<isRequest> {
 public:
  // A head (start line, fields and the blank line) of more than
  // `maxHeadBytes` is too large. With `bodyLimit` the body is read too, and
  // bytes past the limit are taken but not kept.
  explicit MessageParser(std::size_t maxHeadBytes, std::size_t bodyLimit = 0)
      : maxHead_(maxHeadBytes), bodyLimit_(bodyLimit) {
    // The limit is ours: only the bytes the head may still take are offered,
    // so Beast's own (relative, inexact) limit must never come first.
    this->header_limit(std::numeric_limits<std::uint32_t>::max());
    this->body_limit(boost::none);
    this->eager(bodyLimit > 0);
  }

  // Offers what the reader holds and consumes what the parser took: the head
  // (and with a body limit, the body) is done, or more is needed. Bytes after
  // what was parsed stay in the reader.
  FeedResult feed(Reader& reader) {
    namespace http = boost::beast::http;
    for (;;) {
      std::string_view offer = reader.buffered();
      if (!this->is_header_done()) {
        if (headBytes_ >= maxHead_) return FeedResult::tooLarge;
        offer = offer.substr(0, maxHead_ - headBytes_);
      }
      if (offer.empty()) return FeedResult::needMore;
      boost::beast::error_code ec;
      const bool headDone = this->is_header_done();
      const auto used = this->put(boost::asio::const_buffer(offer.data(), offer.size()), ec);
      reader.consume(used);
      if (!headDone) headBytes_ += used;
      if (bodyLimit_ == 0 ? this->is_header_done() : this->is_done()) return FeedResult::done;
      // A folded field longer than the parser can unfold is too large, too.
      if (ec == http::error::header_limit) return FeedResult::tooLarge;
      if (ec && ec != http::error::need_more) return FeedResult::malformed;
      if (used > 0) continue;
      // The head needs more than it may still take: it is too large.
      if (!this->is_header_done() && headBytes_ + offer.size() >= maxHead_)
        return FeedResult::tooLarge;
      return FeedResult::needMore;
    }
  }

  // The end of the stream ends a body without a length.
  bool finishAtEof() {
    boost::beast::error_code ec;
    this->put_eof(ec);
    return !ec;
  }

  ParsedMessage& message() { return message_; }

 private:
  using StringView = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, StringView method, StringView target, int,
                       boost::beast::error_code&) override {
    message_.method.assign(method.data(), method.size());
    message_.target.assign(target.data(), target.size());
  }
  void on_response_impl(int code, StringView, int, boost::beast::error_code&) override {
    message_.status = code;
  }
  void on_field_impl(boost::beast::http::field, StringView name, StringView value,
                     boost::beast::error_code&) override {
    message_.fields.emplace_back(std::string(name.data(), name.size()),
                                 std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(StringView body, boost::beast::error_code&) override {
    keep(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, StringView, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, StringView body,
                                 boost::beast::error_code&) override {
    keep(body);
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  void keep(StringView body) {
    const std::size_t room = bodyLimit_ - std::min(bodyLimit_, message_.body.size());
    message_.body.append(body.data(), std::min(room, body.size()));
  }

  const std::size_t maxHead_;
  const std::size_t bodyLimit_;
  std::size_t headBytes_ = 0;
  ParsedMessage message_;
};

}  // namespace kelvane::net
