// Feeding fuzz input through a real connection: the input is written to one
// end of a local socket pair and the code under test reads the other end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>

#include "net/conn.h"
#include "platform/sockets.h"

namespace kelvane::fuzz {

// Inputs reach past the socket buffers (heads up to the 1 MiB limit and
// beyond), so a thread writes while the code under test reads, and another
// takes whatever it answers (pongs, refusals): left unread, the answers to a
// large input fill the buffers and both sides wait on each other. The code
// may stop reading early; closing our end then releases both threads.
class Fed {
 public:
  Fed(net::ConnPtr localEnd, net::ConnPtr remoteEnd, std::string_view input)
      : local(std::move(localEnd)),
        remote(std::move(remoteEnd)),
        writer_([this, input] {
          (void)remote->write(input);
          platform::shutdownSend(remote->handle());
        }),
        drainer_([this] {
          char sink[65536];
          while (remote->read(sink)) {
          }
        }) {}
  ~Fed() {
    remote->close();
    writer_.join();
    drainer_.join();
  }
  Fed(const Fed&) = delete;
  Fed& operator=(const Fed&) = delete;

  net::ConnPtr local;   // the end the code under test reads
  net::ConnPtr remote;  // where the input came from; answers land here

 private:
  std::thread writer_;
  std::thread drainer_;
};

inline Fed feed(const std::uint8_t* data, std::size_t size) {
  auto pair = net::connPair();
  if (!pair) __builtin_trap();
  auto [local, remote] = *pair;
  local->setDeadline(net::Clock::now() + std::chrono::seconds(5));
  return Fed(local, remote, std::string_view(reinterpret_cast<const char*>(data), size));
}

}  // namespace kelvane::fuzz
