#include "net/dial.h"

#include <memory>

namespace kelvane::net {

namespace {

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

// Numeric hosts as they are; names through the lookups, when there are any.
Result<std::vector<IpAddr>> resolveHost(const std::string& host, const DialOptions& options) {
  if (options.resolve) return options.resolve(host, options.deadline, options.cancelWatch);
  if (auto ip = IpAddr::parse(host)) return std::vector<IpAddr>{*ip};
  if (options.lookups == nullptr)
    return fail(Error::Kind::resolve, "lookup " + host + ": no resolver");
  return options.lookups->resolve(host, options.deadline, options.cancelWatch);
}

}  // namespace

Result<ConnPtr> dial(std::string_view address, const DialOptions& options) {
  const auto target = HostPort::parse(address);
  if (!target) {
    return fail(Error::Kind::system, "dial tcp " + std::string(address) + ": " + target.error());
  }
  return dial(*target, options);
}

Result<ConnPtr> dial(const HostPort& target, const DialOptions& options) {
  const std::string context = "dial tcp " + target.address() + ": ";
  auto addrs = resolveHost(target.host, options);
  if (!addrs) return std::unexpected(Error{addrs.error().kind, context + addrs.error().message});

  std::optional<Error> first;
  for (const IpAddr& ip : *addrs) {
    // The test sees the very value that would be connected to, so nothing
    // the resolver returns slips past it.
    Result<ConnPtr> attempt = fail(Error::Kind::notLocal, context + "not on the local network");
    if (!options.allow || options.allow(ip)) {
      attempt = dialOne(ip, target.port, options.deadline, options.cancelWatch);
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
