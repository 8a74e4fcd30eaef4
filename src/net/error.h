// Errors as values for the network layer and everything built on it.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kelvane::net {

struct Error {
  enum class Kind {
    eof,        // the peer ended the stream
    timeout,    // a deadline passed
    closed,     // the connection was closed on this side
    notLocal,   // a dial target refused by the address test
    cancelled,  // the request that asked for the work went away
    resolve,    // name resolution failed
    protocol,   // the peer sent something that is not the protocol
    tooBig,     // a limit was exceeded
    exhausted,  // out of descriptors or memory: passes as others are released
    system,     // any other OS error
  };
  Kind kind = Kind::system;
  std::string message;

  bool is(Kind k) const { return kind == k; }
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error::Kind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

// An OS error code turned into an error value, prefixed with the operation.
Error systemError(std::string_view op, int code);

}  // namespace kelvane::net
