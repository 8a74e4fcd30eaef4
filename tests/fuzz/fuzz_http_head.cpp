// The request head path: parsing what a page sends up to the front door's
// routing decision.
#include "front/front_door.h"
#include "fuzz_support.h"
#include "net/http.h"

namespace {

struct NoSession : kelvane::front::Endpoint {
  void serve(kelvane::net::ResponseWriter&, const kelvane::net::Request&,
             std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane;
  static NoSession session;
  static const front::FrontDoor* door =
      new front::FrontDoor(*front::OriginPolicy::built(), {.obs = &session, .files = &session});
  auto fed = fuzz::feed(data, size);
  net::Reader reader(*fed.local);
  // Several requests may follow each other on one connection.
  for (int i = 0; i < 4; ++i) {
    auto head = net::readRequest(reader, 1 << 20);
    if (!head) break;
    (void)door->route(head->request);
    (void)head->request.queryValue("host");
  }
  return 0;
}
