// Holds the program's port and answers every GET with the body given on the
// command line: a stand-in for another program on the port, built for the
// OS under test (the predecessor is found by its executable's name, so the
// tests run a copy of this one under that name). Prints "serving" once it
// listens and serves until it is ended.
#include <cstdio>
#include <string>

#include "net/http.h"
#include "net/listener.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: port-holder BODY\n", stderr);
    return 2;
  }
  const std::string body = argv[1];
  auto listener = kelvane::net::Listener::listen("127.0.0.1", 4456);
  if (!listener) {
    std::fputs("port-holder: cannot listen on 127.0.0.1:4456\n", stderr);
    return 1;
  }
  kelvane::net::Server server(
      [&body](kelvane::net::ResponseWriter& w, const kelvane::net::Request&) {
        (void)w.respond(200, {}, body);
      });
  std::puts("serving");
  std::fflush(stdout);
  (void)server.serve(**listener);
  return 1;
}
