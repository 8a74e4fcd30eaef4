#include "net/http_client.h"
#include "net/dial.h"
#include "net/head_parser.h"

namespace kelvane::net {

namespace {
// The probe only has to recognise a short status page; whatever else holds
// the port may send anything.
constexpr std::size_t kProbeHeadLimit = 8 << 10;
}  // namespace

Result<ResponseHead> readResponseHead(Reader& reader, std::size_t maxHeadBytes) {
  MessageParser<false> parser(maxHeadBytes);
  for (;;) {
    const FeedResult fed = parser.feed(reader);
    if (fed == FeedResult::done) break;
    if (fed != FeedResult::needMore) return fail(Error::Kind::protocol, "malformed response head");
    if (auto n = reader.fill(); !n) return std::unexpected(n.error());
  }
  return ResponseHead{parser.message().status, std::move(parser.message().fields)};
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

  MessageParser<false> parser(kProbeHeadLimit, std::max<std::size_t>(maxBody, 1));
  Reader reader(**conn);
  for (;;) {
    const FeedResult fed = parser.feed(reader);
    if (fed == FeedResult::done) break;
    if (fed != FeedResult::needMore) {
      // A broken body still leaves what came before it.
      if (parser.is_header_done()) break;
      return fail(Error::Kind::protocol, "malformed response");
    }
    if (parser.is_header_done() && parser.message().body.size() >= maxBody) break;
    if (!reader.fill()) {
      // A read error simply ends the body; a head that never came is a failure.
      if (!parser.is_header_done()) return fail(Error::Kind::protocol, "no response");
      parser.finishAtEof();
      break;
    }
  }
  std::string body = std::move(parser.message().body);
  if (body.size() > maxBody) body.resize(maxBody);
  return body;
}

}  // namespace kelvane::net
