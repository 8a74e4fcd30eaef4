// OBS's answer to the opening handshake, and the page's answer built from it.
#include "fuzz_support.h"
#include "net/http_client.h"
#include "relay/obs_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane;
  auto fed = fuzz::feed(data, size);
  net::Reader reader(*fed.local);
  auto head = net::readResponseHead(reader);
  if (!head) return 0;
  const std::string answer = relay::pageAnswer(*head);
  if (!answer.starts_with("HTTP/1.1 101 Switching Protocols\r\n") ||
      !answer.ends_with("\r\n\r\n")) {
    __builtin_trap();
  }
  // Whatever followed the head must still come out of the reader, in order
  // and complete, for the relay to pass on.
  std::string after;
  char buf[4096];
  while (auto n = reader.read(buf)) after.append(buf, *n);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!input.ends_with(after) || after.size() >= size) __builtin_trap();
  return 0;
}
