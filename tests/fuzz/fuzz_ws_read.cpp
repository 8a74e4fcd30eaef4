// The WebSocket frame reader on whatever a page sends.
#include "fuzz_support.h"
#include "wsconn/ws_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane;
  auto fed = fuzz::feed(data, size);
  wsconn::WsConn ws(fed.local, std::make_unique<net::Reader>(*fed.local));
  for (;;) {
    auto msg = ws.read();
    if (!msg) break;
    if (msg->size() > wsconn::kMaxMessage) __builtin_trap();
  }
  return 0;
}
