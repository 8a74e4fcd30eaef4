#include "net/dial.h"

#include <memory>
#include <mutex>
#include <thread>

namespace kelvane::net {

namespace {

// getaddrinfo cannot be interrupted, so a name lookup runs on a thread of its
// own that reports through a wake handle. When the dial gives up first, the
// thread is left to finish alone: it touches only this shared state, which
// it keeps alive, and the system resolver's own timeout bounds it.
struct Lookup {
  explicit Lookup(platform::WakeHandle w) : done(std::move(w)) {}
  std::string host;
  platform::WakeHandle done;
  std::mutex mu;
  std::expected<std::vector<platform::Endpoint>, std::string> result;
};

Result<void> connectOne(SocketHandle s, const platform::Endpoint& to, Deadline deadline,
                        SocketHandle watch) {
  const auto started = platform::connectStart(s, to);
  if (!started) return std::unexpected(systemError("connect", started.error()));
  if (*started) return {};
  switch (waitSocket(s, Wait::write, deadline, watch)) {
    case Ready::timeout:
      return fail(Error::Kind::timeout, "i/o timeout");
    case Ready::watchHungUp:
      return fail(Error::Kind::cancelled, "operation was canceled");
    case Ready::error:
      return std::unexpected(systemError("poll", platform::lastError()));
    case Ready::ready:
      break;
  }
  if (const int code = platform::connectResult(s); code != 0) {
    return std::unexpected(systemError("connect", code));
  }
  return {};
}

Result<ConnPtr> dialOne(const IpAddr& ip, std::uint16_t port, Deadline deadline,
                        SocketHandle watch) {
  const SocketHandle s = platform::openStream(ip.v4);
  if (s == kInvalidSocket) return std::unexpected(systemError("socket", platform::lastError()));
  auto conn = std::make_shared<Conn>(s);  // owns the socket from here on
  if (auto ok = connectOne(s, ip.endpoint(port), deadline, watch); !ok) {
    return std::unexpected(ok.error());
  }
  platform::setNoDelay(s);
  return conn;
}

}  // namespace

Result<std::vector<IpAddr>> systemResolve(const std::string& host, Deadline deadline,
                                          SocketHandle cancelWatch) {
  if (auto ip = IpAddr::parse(host)) return std::vector<IpAddr>{*ip};
  auto wake = platform::WakeHandle::create();
  if (!wake) return std::unexpected(systemError("pipe", wake.error()));
  auto lookup = std::make_shared<Lookup>(std::move(*wake));
  lookup->host = host;
  std::thread lookupThread;
  try {
    lookupThread = std::thread([lookup] {
      auto result = platform::resolveName(lookup->host);
      {
        std::lock_guard lock(lookup->mu);
        lookup->result = std::move(result);
      }
      lookup->done.signal();
    });
  } catch (const std::system_error& e) {
    return fail(Error::Kind::system, "lookup " + host + ": " + e.what());
  }
  lookupThread.detach();
  switch (waitSocket(lookup->done.waitable(), Wait::read, deadline, cancelWatch)) {
    case Ready::timeout:
      return fail(Error::Kind::timeout, "lookup " + host + ": i/o timeout");
    case Ready::watchHungUp:
      return fail(Error::Kind::cancelled, "lookup " + host + ": operation was canceled");
    case Ready::error:
      return std::unexpected(systemError("poll", platform::lastError()));
    case Ready::ready:
      break;
  }
  std::lock_guard lock(lookup->mu);
  if (!lookup->result) {
    return fail(Error::Kind::resolve, "lookup " + host + ": " + lookup->result.error());
  }
  if (lookup->result->empty()) {
    return fail(Error::Kind::resolve, "lookup " + host + ": no such host");
  }
  std::vector<IpAddr> addrs;
  for (const auto& e : *lookup->result) addrs.push_back(IpAddr::fromEndpoint(e));
  return addrs;
}

Result<ConnPtr> dial(std::string_view address, const DialOptions& options) {
  const std::string context = "dial tcp " + std::string(address) + ": ";
  const auto target = splitHostPort(address);
  if (!target) return fail(Error::Kind::system, context + "missing port in address");
  const auto port = parsePort(target->port);
  if (!port) return fail(Error::Kind::system, context + "invalid port");

  auto addrs = options.resolve
                   ? options.resolve(target->host, options.deadline, options.cancelWatch)
                   : systemResolve(target->host, options.deadline, options.cancelWatch);
  if (!addrs) return std::unexpected(Error{addrs.error().kind, context + addrs.error().message});

  std::optional<Error> first;
  for (const IpAddr& ip : *addrs) {
    // The test sees the address exactly as it would be connected to, read
    // back from its text form, so nothing the resolver returns slips past it.
    const auto text = splitHostPort(joinHostPort(ip.toString(), target->port));
    const auto parsed = text ? IpAddr::parse(text->host) : std::nullopt;
    Result<ConnPtr> attempt = fail(Error::Kind::notLocal, context + "not on the local network");
    if (parsed && (!options.allow || options.allow(*parsed))) {
      attempt = dialOne(*parsed, *port, options.deadline, options.cancelWatch);
      if (!attempt) attempt.error().message = context + attempt.error().message;
    }
    if (attempt) return attempt;
    if (!first) first = attempt.error();
    const auto kind = attempt.error().kind;
    if (kind == Error::Kind::timeout || kind == Error::Kind::cancelled) break;
  }
  if (!first) return fail(Error::Kind::resolve, context + "no addresses");
  return std::unexpected(*first);
}

}  // namespace kelvane::net
