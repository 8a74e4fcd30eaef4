#include "front/front_door.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "memory_stream.h"
#include "net/reader.h"
#include "test_support.h"
#include "util/app_info.h"

namespace kelvane::front {
namespace {

using testing::refusal;

const std::string kStatusBody =
    "Kelvane Overlay Connector " + std::string(kAppVersion) + " is running.\n";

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

// The request a server reads from `raw`.
net::Request parsed(const std::string& raw) {
  testing::MemoryStream in({raw});
  net::Reader reader(in);
  auto head = net::readRequest(reader, 1 << 20);
  EXPECT_TRUE(head) << raw;
  return head ? head->request : net::Request{};
}

// Everything written in answer to `r`.
std::string served(const FrontDoor& front, const net::Request& r) {
  auto stream = std::make_shared<testing::MemoryStream>();
  net::ResponseWriter writer(stream, std::make_unique<net::Reader>(*stream), false, true);
  front.ServeHTTP(writer, r);
  return stream->written();
}

// An endpoint that answers with its name and counts the requests it got.
struct Recording : Endpoint {
  explicit Recording(std::string said) : name(std::move(said)) {}
  void serve(net::ResponseWriter& w, const net::Request&, std::string_view) override {
    ++count;
    (void)w.respond(200, {}, name);
  }
  std::string name;
  std::atomic<int> count{0};
};

std::string upgrade(const std::string& target, const std::string& origin) {
  std::string r = "GET " + target +
                  " HTTP/1.1\r\nHost: 127.0.0.1:4456\r\nUpgrade: websocket\r\nConnection: "
                  "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) r += "Origin: " + origin + "\r\n";
  return r + "\r\n";
}

// Which way each request goes, and that the answer is that route's: the
// status page, the two kinds of 404, the origin refusal before anything
// else, or the endpoint.
TEST(FrontDoorRoute, SendsEachRequestOneWayAndAnswersAsThatWaySays) {
  Recording obs("obs");
  Recording files("files");
  const FrontDoor both(*OriginPolicy::built(), {.obs = &obs, .files = &files});
  const FrontDoor obsOnly(*OriginPolicy::built(), {.obs = &obs});
  struct Case {
    std::string name;
    const FrontDoor* front;
    std::string request;
    Route route;
  };
  const std::string refusedBy = "http://localhost";
  const std::vector<Case> cases = {
      {"status page", &obsOnly, "GET / HTTP/1.1\r\n\r\n", Route::statusPage},
      {"query is not path", &obsOnly, "GET /?x=1 HTTP/1.1\r\n\r\n", Route::statusPage},
      {"method not examined", &obsOnly, "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       Route::statusPage},
      {"plain /obs", &obsOnly, "GET /obs HTTP/1.1\r\n\r\n", Route::notFound},
      {"value list is no upgrade", &obsOnly, "GET /obs HTTP/1.1\r\nUpgrade: websocket, h2c\r\n\r\n",
       Route::notFound},
      {"second Upgrade value ignored", &obsOnly,
       "GET /obs HTTP/1.1\r\nUpgrade: h2c\r\nUpgrade: websocket\r\n\r\n", Route::notFound},
      {"upgrade without key", &obsOnly,
       "GET /obs HTTP/1.1\r\nUpgrade: WebSocket\r\nOrigin: http://localhost\r\n\r\n",
       Route::upgradeNotFound},
      {"empty key", &obsOnly,
       "GET /obs HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key:\r\n\r\n",
       Route::upgradeNotFound},
      {"other path", &obsOnly, upgrade("/other", refusedBy), Route::upgradeNotFound},
      {"trailing slash", &obsOnly, upgrade("/obs/", refusedBy), Route::upgradeNotFound},
      {"capitals", &obsOnly, upgrade("/OBS", refusedBy), Route::upgradeNotFound},
      {"files unset", &obsOnly, upgrade("/files", refusedBy), Route::upgradeNotFound},
      {"obs", &both, upgrade("/obs?host=127.0.0.1", "http://localhost"), Route::obs},
      {"files", &both, upgrade("/files", "http://localhost:5173"), Route::files},
  };
  std::vector<Case> all = cases;
  // The origin is judged before the target is looked at.
  for (const std::string target : {"/obs?host=8.8.8.8", "/obs?port=0", "/files"}) {
    for (const std::string origin : {"", "https://evil.example", "null"}) {
      all.push_back({target + " from '" + origin + "'", &both, upgrade(target, origin),
                     Route::refusedOrigin});
    }
  }
  const std::string running =
      std::string(kAppName) + " " + std::string(kAppVersion) + " is running.\n";
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    const net::Request request = parsed(c.request);
    ASSERT_EQ(c.front->route(request), c.route);
    const int before = obs.count + files.count;
    const std::string response = served(*c.front, request);
    const std::string body = response.substr(response.find("\r\n\r\n") + 4);
    switch (c.route) {
      case Route::statusPage:
        EXPECT_TRUE(
            response.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"))
            << response;
        EXPECT_EQ(body, running);
        break;
      case Route::notFound:
        EXPECT_TRUE(response.starts_with("HTTP/1.1 404 Not Found\r\n")) << response;
        EXPECT_EQ(body, "404 page not found\n");
        break;
      case Route::upgradeNotFound:
        EXPECT_TRUE(response.starts_with("HTTP/1.1 404 Not Found\r\n")) << response;
        EXPECT_EQ(body, "not found\n");
        break;
      case Route::refusedOrigin:
        EXPECT_EQ(refusal(response),
                  std::make_pair(int{kCloseRefusedOrigin}, std::string(kRefusedOrigin)));
        EXPECT_EQ(std::string(kRefusedOrigin),
                  "This web page isn't allowed to use the Kelvane Overlay Connector");
        break;
      case Route::obs:
      case Route::files:
        EXPECT_EQ(body, c.route == Route::obs ? "obs" : "files");
        EXPECT_EQ(obs.count + files.count, before + 1);
        continue;
      case Route::preflight:
        break;
    }
    EXPECT_EQ(obs.count + files.count, before) << "an endpoint served a refused request";
  }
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
