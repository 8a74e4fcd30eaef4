#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/dial.h"
#include "net/head_parser.h"
#include "net/http_client.h"

namespace kelvane::net {

namespace http = boost::beast::http;

Result<ResponseHead> readResponseHead(Reader& reader, std::size_t maxHeadBytes) {
  http::response_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(maxHeadBytes));
  parser.eager(false);
  for (;;) {
    const FeedResult fed = feedHead(reader, parser);
    if (fed == FeedResult::done) break;
    if (fed != FeedResult::needMore) return fail(Error::Kind::protocol, "malformed response head");
    if (auto n = reader.fill(); !n) return std::unexpected(n.error());
  }
  ResponseHead head;
  head.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    head.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return head;
}

Result<std::string> getPrefix(const std::string& hostPort, const std::string& path,
                              std::size_t maxBody, Deadline deadline) {
  DialOptions options;
  options.deadline = deadline;
  auto conn = dial(hostPort, options);
  if (!conn) return std::unexpected(conn.error());
  (*conn)->setDeadline(deadline);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + hostPort +
                              "\r\nUser-Agent: kelvane-probe\r\nConnection: close\r\n\r\n";
  if (auto ok = (*conn)->write(request); !ok) return std::unexpected(ok.error());

  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  Reader reader(**conn);
  for (;;) {
    const auto buffered = reader.buffered();
    if (!buffered.empty()) {
      boost::beast::error_code ec;
      const auto used = parser.put(boost::asio::buffer(buffered.data(), buffered.size()), ec);
      reader.consume(used);
      if (ec && ec != http::error::need_more) break;
      if (parser.is_done() || (parser.is_header_done() && parser.get().body().size() >= maxBody))
        break;
      if (used > 0) continue;
    }
    if (!reader.fill()) {
      // A read error simply ends the body; a head that never came is a failure.
      if (!parser.is_header_done()) return fail(Error::Kind::protocol, "no response");
      boost::beast::error_code ec;
      parser.put_eof(ec);
      break;
    }
  }
  if (!parser.is_header_done()) return fail(Error::Kind::protocol, "malformed response");
  std::string body = std::move(parser.get().body());
  if (body.size() > maxBody) body.resize(maxBody);
  return body;
}

}  // namespace kelvane::net
