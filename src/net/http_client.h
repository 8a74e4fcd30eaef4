// The client side of HTTP/1.1 as far as this program needs it: reading a
// response head off a buffered reader, and one small GET.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "net/conn.h"
#include "net/reader.h"

namespace kelvane::net {

struct ResponseHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // as received, in order
};

// Reads one response head; bytes after it stay in the reader.
Result<ResponseHead> readResponseHead(Reader& reader, std::size_t maxHeadBytes = 1 << 20);

// GET http://host:port/path directly (no proxy), all within `deadline`;
// returns at most `maxBody` bytes of the body.
Result<std::string> getPrefix(const std::string& hostPort, const std::string& path,
                              std::size_t maxBody, Deadline deadline);

}  // namespace kelvane::net
