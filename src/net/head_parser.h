// Feeding a Beast header parser from a Reader, shared by the request and
// the response side. Internal to net/.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include "net/reader.h"

namespace kelvane::net {

enum class FeedResult { done, needMore, tooLarge, malformed };

// Offers what the reader holds to `parser` and consumes what it took; bytes
// after the head stay in the reader.
template <typename Parser>
FeedResult feedHead(Reader& reader, Parser& parser) {
  namespace http = boost::beast::http;
  for (;;) {
    const auto buffered = reader.buffered();
    if (buffered.empty()) return FeedResult::needMore;
    boost::beast::error_code ec;
    const auto used = parser.put(boost::asio::buffer(buffered.data(), buffered.size()), ec);
    reader.consume(used);
    if (parser.is_header_done()) return FeedResult::done;
    if (ec == http::error::header_limit) return FeedResult::tooLarge;
    if (ec && ec != http::error::need_more) return FeedResult::malformed;
    if (used == 0) return FeedResult::needMore;
  }
}

}  // namespace kelvane::net
