#include "relay/obs_session.h"

#include <algorithm>
#include <future>

#include "net/copy.h"
#include "relay/policy.h"
#include "util/text.h"

namespace kelvane::relay {

namespace {

std::string_view trimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

std::string canonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? util::asciiUpper(c) : util::asciiLower(c);
    upper = c == '-';
  }
  return out;
}

}  // namespace

net::HostPort readTarget(const net::Request& r) {
  std::string port(util::trimSpace(r.queryValue("port")));
  if (port.empty()) port = kDefaultObsPort;
  return net::HostPort::of(std::string(trimBrackets(util::trimSpace(r.queryValue("host")))),
                           std::move(port));
}

std::string obsHandshake(const net::Request& page, const std::string& obsAddress) {
  static constexpr std::string_view kCarried[] = {"Upgrade",
                                                  "Connection",
                                                  "Sec-WebSocket-Key",
                                                  "Sec-WebSocket-Version",
                                                  "Sec-WebSocket-Protocol",
                                                  "Sec-WebSocket-Extensions"};
  std::string out = "GET / HTTP/1.1\r\nHost: " + obsAddress + "\r\n";
  for (const std::string_view name : kCarried) {
    for (const std::string_view value : page.headers.all(name)) {
      out.append(name).append(": ").append(value).append("\r\n");
    }
  }
  out += "\r\n";
  return out;
}

std::string pageAnswer(const net::ResponseHead& obs) {
  std::vector<std::pair<std::string, std::string_view>> fields;
  fields.reserve(obs.fields.size());
  for (const auto& [name, value] : obs.fields) fields.emplace_back(canonicalName(name), value);
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& [name, value] : fields)
    out.append(name).append(": ").append(value).append("\r\n");
  out += "\r\n";
  return out;
}

void pipe(util::TaskGroup& threads, net::Conn& page, net::Reader& pageReader, net::Conn& obs,
          net::Reader& obsReader) {
  // Until either side sends, this thread alone watches both: a session that
  // ends before then (a page that only looked) never needs a second thread.
  if (pageReader.buffered().empty()) {
    const auto first = net::waitReadable(page.handle(), obs.handle());
    if (first == net::FirstReadable::error ||
        (first == net::FirstReadable::first && !pageReader.fill())) {
      page.close();
      obs.close();
      return;
    }
  }
  // One direction runs on the session's own thread, the other on one of
  // `threads`. Whichever ends first closes both connections, which ends the
  // other.
  std::promise<void> toObsEnded;
  std::future<void> toObs = toObsEnded.get_future();
  const bool started = threads.spawn([&, ended = std::move(toObsEnded)]() mutable {
    net::copyStream(pageReader, obs);
    page.close();
    obs.close();
    ended.set_value();
  });
  if (!started) {
    // Half a relay would stall the page: end the session instead.
    page.close();
    obs.close();
    return;
  }
  net::copyStream(obsReader, page);
  page.close();
  obs.close();
  toObs.wait();
}

}  // namespace kelvane::relay
