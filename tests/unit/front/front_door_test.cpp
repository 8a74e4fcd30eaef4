#include "front/front_door.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "memory_stream.h"
#include "net/reader.h"

namespace kelvane::front {
namespace {

const std::string kStatusBody = "Kelvane Overlay Connector 1.3.0 is running.\n";

// The response head and body to one request, as written to the wire.
std::string answer(const std::string& method,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::string& path = "/") {
  const FrontDoor front(
      *OriginPolicy::make("panel.kelvane.app", "kelvane-panel", "preview.kelvane.app", ""), {});
  net::Request request;
  request.method = method;
  request.target = request.path = path;
  for (const auto& [name, value] : headers) request.headers.add(name, value);
  auto stream = std::make_shared<testing::MemoryStream>();
  net::ResponseWriter writer(stream, std::make_unique<net::Reader>(*stream), method == "HEAD",
                             true);
  front.ServeHTTP(writer, request);
  return stream->written();
}

// The head's header lines that CORS adds or that a 204 leaves out, in order.
std::vector<std::string> corsLines(const std::string& response) {
  std::vector<std::string> out;
  const std::string head = response.substr(0, response.find("\r\n\r\n") + 2);
  for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    const std::string line = head.substr(at, end - at);
    if (line.starts_with("Access-Control-") || line.starts_with("Vary:") ||
        line.starts_with("Content-Length:"))
      out.push_back(line);
    at = end + 2;
  }
  return out;
}

TEST(FrontDoor, AllowedPagesMayReadTheStatusLineAndNobodyElseGainsAnything) {
  const std::string panel = "https://panel.kelvane.app";
  const std::string local = "http://localhost:5173";
  const std::string length = "Content-Length: " + std::to_string(kStatusBody.size());
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string status;
    std::vector<std::string> lines;
    bool body;
  };
  const std::vector<Case> cases = {
      {"no origin", "GET", {}, "200 OK", {length}, true},
      {"the panel",
       "GET",
       {{"Origin", panel}},
       "200 OK",
       {"Access-Control-Allow-Origin: " + panel, "Vary: Origin", length},
       true},
      {"a local page, as sent",
       "GET",
       {{"Origin", local}},
       "200 OK",
       {"Access-Control-Allow-Origin: " + local, "Vary: Origin", length},
       true},
      {"the panel, head only",
       "HEAD",
       {{"Origin", panel}},
       "200 OK",
       {"Access-Control-Allow-Origin: " + panel, "Vary: Origin", length},
       false},
      {"another site", "GET", {{"Origin", "https://evil.example"}}, "200 OK", {length}, true},
      {"a look-alike",
       "GET",
       {{"Origin", "https://panel.kelvane.app.evil.com"}},
       "200 OK",
       {length},
       true},
      {"an opaque origin", "GET", {{"Origin", "null"}}, "200 OK", {length}, true},
      {"preflight",
       "OPTIONS",
       {{"Origin", panel}, {"Access-Control-Request-Method", "GET"}},
       "204 No Content",
       {"Access-Control-Allow-Origin: " + panel, "Vary: Origin",
        "Access-Control-Allow-Methods: GET, HEAD"},
       false},
      {"private-network preflight",
       "OPTIONS",
       {{"Origin", panel},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Private-Network", "TRUE"}},
       "204 No Content",
       {"Access-Control-Allow-Origin: " + panel, "Vary: Origin",
        "Access-Control-Allow-Methods: GET, HEAD", "Access-Control-Allow-Private-Network: true"},
       false},
      {"preflight from another site",
       "OPTIONS",
       {{"Origin", "https://evil.example"},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Private-Network", "true"}},
       "200 OK",
       {length},
       true},
  };
  for (const auto& c : cases) {
    const std::string response = answer(c.method, c.headers);
    EXPECT_TRUE(response.starts_with("HTTP/1.1 " + c.status + "\r\n")) << c.name << "\n"
                                                                       << response;
    EXPECT_EQ(corsLines(response), c.lines) << c.name << "\n" << response;
    const std::string body = response.substr(response.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, c.body ? kStatusBody : "") << c.name;
  }
}

TEST(FrontDoor, OtherPathsStayPlainNotFoundForEveryPage) {
  for (const std::string method : {"GET", "OPTIONS"}) {
    const std::string response = answer(method, {{"Origin", "https://panel.kelvane.app"}}, "/x");
    EXPECT_TRUE(response.starts_with("HTTP/1.1 404 Not Found\r\n")) << response;
    EXPECT_EQ(response.find("Access-Control-"), std::string::npos) << response;
  }
}

}  // namespace
}  // namespace kelvane::front
