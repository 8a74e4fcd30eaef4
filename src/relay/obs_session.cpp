/*
 * Builds the handshake texts and close frames of a session and runs its two copying directions.
 * The page's key, protocols and extensions go to OBS as received, and the answer's fields come
 * back with only the case of their names and their order changed, so the two ends agree with each
 * other and their frames can pass unaltered. pipe keeps the goodbyes both threads use on its
 * stack, and so returns only once the second thread's copying has ended or was never started.
 */
#include "relay/obs_session.h"

#include <algorithm>
#include <array>
#include <future>
#include <random>

#include "relay/policy.h"
#include "util/text.h"
#include "wsconn/ws_conn.h"

namespace kelvane::relay {

namespace {

std::string_view trimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

// Field names may come in any case: "sec-websocket-accept" becomes "Sec-Websocket-Accept".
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
  // A bracketed IPv6 host such as "[::1]" is kept as "::1".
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
  // Stable, so that repeated fields keep the order OBS sent them in.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& [name, value] : fields)
    out.append(name).append(": ").append(value).append("\r\n");
  out += "\r\n";
  return out;
}

// 0x88 is a final close frame. The length must fit the single 7-bit form, at most 125, of which
// the code takes 2, high byte first, leaving 123 for the text.
std::string pageGoodbye() {
  std::string out = {static_cast<char>(0x88), static_cast<char>(2 + wsconn::kGoingAway.size()),
                     static_cast<char>(wsconn::kCloseGoingAway >> 8),
                     static_cast<char>(wsconn::kCloseGoingAway & 0xFF)};
  out += wsconn::kGoingAway;
  return out;
}

// Frames to a server must be masked. With mask 0x01020304 the frame is 88 82 01 02 03 04 02 EA:
// 0x03 ^ 0x01 = 0x02 and 0xE8 ^ 0x02 = 0xEA.
std::string obsGoodbye(std::uint32_t mask) {
  constexpr std::array<std::uint8_t, 2> kNormal = {0x03, 0xE8};  // 1000
  std::string out = {static_cast<char>(0x88), static_cast<char>(0x80 | kNormal.size())};
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(mask >> shift);
  for (std::size_t i = 0; i < kNormal.size(); ++i)
    out += static_cast<char>(kNormal[i] ^ static_cast<std::uint8_t>(out[2 + i]));
  return out;
}

void pipe(util::TaskGroup& threads, net::Conn& page, net::Reader& pageReader, net::Conn& obs,
          net::Reader& obsReader, std::size_t obsPassed, const Leaving& leaving) {
  const std::string toPage = pageGoodbye();
  const std::string toObs = obsGoodbye(std::random_device{}());
  // One direction runs on the session's own thread, the other on one of
  // `threads`. Whichever ends first closes both connections, which ends the
  // other.
  std::promise<void> toObsEnded;
  std::future<void> toObsDone = toObsEnded.get_future();
  const bool started = threads.spawn([&, ended = std::move(toObsEnded)]() mutable {
    copyFrames(pageReader, obs, leaving, toObs);
    page.close();
    obs.close();
    // Last, since pipe may return right after this and the captured references end with it.
    ended.set_value();
  });
  if (!started) {
    // Half a relay would stall the page: end the session instead.
    page.close();
    obs.close();
    return;
  }
  copyFrames(obsReader, page, leaving, toPage, obsPassed);
  // Closing must come before the wait: the other direction may be blocked on a silent page and
  // would not end by itself.
  page.close();
  obs.close();
  toObsDone.wait();
}

}  // namespace kelvane::relay
