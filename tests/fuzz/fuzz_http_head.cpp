// The request head path: parsing what a page sends up to the front door's
// routing decision.
#include "fuzz_support.h"
#include "net/http.h"
#include "relay/relay.h"

namespace {

struct NoFiles : kelvane::relay::FilesEndpoint {
  void serve(kelvane::net::ResponseWriter&, std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane;
  static NoFiles files;
  static relay::Relay* front = [] {
    auto* r = new relay::Relay(*relay::OriginPolicy::built());
    r->Files = &files;
    return r;
  }();
  auto fed = fuzz::feed(data, size);
  net::Reader reader(*fed.local);
  // Several requests may follow each other on one connection.
  for (int i = 0; i < 4; ++i) {
    auto head = net::readRequest(reader, 1 << 20);
    if (!head) break;
    (void)front->route(head->request);
    (void)head->request.queryValue("host");
  }
  return 0;
}
