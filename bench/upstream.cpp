// The benchmark's stand-in for OBS: completes the opening handshake with 101,
// sends one greeting byte (OBS greets a new client at once too), then serves
// raw commands, each a 16-byte header (4-byte name, 4 unused, 8-byte little
// endian count):
//   ECHO n  sends back the next n bytes as they arrive
//   SINK n  reads n bytes, then answers one byte
// Usage: bench_upstream PORT   (prints "ready" once listening)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench_util.h"

namespace {

constexpr std::size_t kBuffer = 256 * 1024;

std::string headerValue(const std::string& head, std::string_view name) {
  std::size_t line = head.find("\r\n");
  while (line != std::string::npos && line + 2 < head.size()) {
    const std::size_t start = line + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view text(head.data() + start,
                                (end == std::string::npos ? head.size() : end) - start);
    const auto colon = text.find(':');
    if (colon == name.size() && strncasecmp(text.data(), name.data(), name.size()) == 0) {
      std::string_view value = text.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      return std::string(value);
    }
    line = end;
  }
  return {};
}

// Reads through `pending` first, then the socket.
struct Input {
  int fd;
  std::string pending;

  ssize_t read(char* into, std::size_t size) {
    if (!pending.empty()) {
      const std::size_t n = std::min(size, pending.size());
      std::memcpy(into, pending.data(), n);
      pending.erase(0, n);
      return static_cast<ssize_t>(n);
    }
    return ::recv(fd, into, size, 0);
  }
  bool readFull(char* into, std::size_t size) {
    while (size > 0) {
      const ssize_t n = read(into, size);
      if (n <= 0) return false;
      into += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
};

void serve(int fd) {
  bench::setTimeouts(fd, std::chrono::seconds(120));
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::string head;
  char buf[4096];
  std::size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || head.size() > 65536) {
      ::close(fd);
      return;
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  Input in{fd, head.substr(end + 4)};
  head.resize(end + 2);
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      bench::acceptKey(headerValue(head, "Sec-WebSocket-Key")) + "\r\n\r\nH";
  if (!bench::writeAll(fd, answer.data(), answer.size())) {
    ::close(fd);
    return;
  }
  std::string data(kBuffer, '\0');
  for (;;) {
    char command[16];
    if (!in.readFull(command, sizeof command)) break;
    std::uint64_t count = 0;
    std::memcpy(&count, command + 8, sizeof count);
    const std::string_view name(command, 4);
    bool ok = true;
    if (name == "ECHO") {
      while (ok && count > 0) {
        const ssize_t n = in.read(data.data(), std::min<std::uint64_t>(count, kBuffer));
        ok = n > 0 && bench::writeAll(fd, data.data(), static_cast<std::size_t>(n));
        if (ok) count -= static_cast<std::uint64_t>(n);
      }
    } else if (name == "SINK") {
      while (ok && count > 0) {
        const ssize_t n = in.read(data.data(), std::min<std::uint64_t>(count, kBuffer));
        ok = n > 0;
        if (ok) count -= static_cast<std::uint64_t>(n);
      }
      ok = ok && bench::writeAll(fd, "A", 1);
    } else {
      ok = false;
    }
    if (!ok) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: bench_upstream PORT\n", stderr);
    return 2;
  }
  auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int listener = bench::listenLoopback(port);
  if (listener < 0) bench::fail("listen");
  std::printf("ready %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections end by themselves (peer close or time limit); the process
    // is ended by the benchmark script, so nobody waits for these threads.
    std::thread(serve, fd).detach();
  }
}
