#include <string>

#include "net/copy.h"

namespace kelvane::net {

void copyStream(Reader& from, Stream& to) {
  // Large enough that a fast stream costs few calls per mebibyte.
  std::string buf(std::size_t{256} * 1024, '\0');
  for (;;) {
    auto n = from.read(buf);
    if (!n || !to.write(std::string_view(buf.data(), *n))) return;
  }
}

}  // namespace kelvane::net
