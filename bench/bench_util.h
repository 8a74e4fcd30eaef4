// Shared pieces of the benchmark programs: timing and statistics, result
// lines, blocking loopback sockets with time limits, the WebSocket opening
// handshake and a minimal client-side frame reader and writer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds used by the calling thread. In-process work is timed with it:
// the machine is shared, and waiting for a core is not the code's cost.
double threadCpuNow();

double median(std::vector<double> v);
// Nearest-rank percentile, p in [0, 100].
double percentile(std::vector<double> v, double p);

// One result line on stdout, "key value", read by the report script.
void result(std::string_view key, double value);
void resultText(std::string_view key, std::string_view value);

// Stops the program with a message on stderr.
[[noreturn]] void fail(std::string_view what);

// Blocking TCP connection to 127.0.0.1:port with TCP_NODELAY and 60 s send
// and receive limits, so that a stuck peer ends the run instead of hanging it.
int connectLoopback(std::uint16_t port);
// Listening socket on 127.0.0.1:port (0 picks one); the bound port is stored.
int listenLoopback(std::uint16_t& port);
void setTimeouts(int fd, std::chrono::seconds limit);

bool writeAll(int fd, const void* data, std::size_t size);
bool readFull(int fd, void* data, std::size_t size);

// Sends a client opening handshake for `target` (with `extraHeaders`, each
// line ending in CRLF) and reads the answer's head. Returns the status code,
// the head and the bytes that arrived behind it.
struct HandshakeAnswer {
  int status = 0;
  std::string head;
  std::string rest;
};
std::optional<HandshakeAnswer> wsHandshake(int fd, std::string_view target,
                                           std::string_view extraHeaders = {},
                                           std::string_view origin = "http://localhost");

// The Sec-WebSocket-Accept value for `key`.
std::string acceptKey(std::string_view key);

// Client side of WebSocket messages over a blocking socket: masked frames
// out, whole (possibly fragmented) data messages in; pings are answered.
class WsClient {
 public:
  explicit WsClient(int fd, std::string pending = {}) : fd_(fd), buf_(std::move(pending)) {}
  bool sendText(std::string_view payload);
  std::optional<std::string> read();
  int fd() const { return fd_; }

 private:
  bool fill(std::size_t need);
  bool sendFrame(std::uint8_t opcode, std::string_view payload);
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::uint32_t maskSeed_ = 0x9e3779b9;
};

// Opens a WebSocket connection to the program's "/files" as the allowed
// page `page` (http://localhost:PAGE; none: http://localhost). One page
// holds at most 64 sessions.
std::optional<WsClient> openFiles(std::uint16_t port, int page = 0);

// User plus system CPU seconds of a whole process, exited threads included.
double cpuSeconds(pid_t pid);
// The whole machine's CPU time so far from /proc/stat, in seconds summed
// over the cores: busy (everything but idle and I/O wait) and in all.
struct MachineCpu {
  double busy = 0;
  double total = 0;
};
MachineCpu machineCpu();
// Resident set size of a process in bytes (VmRSS).
double residentBytes(pid_t pid);

// Value of a JSON string member `"name":"..."` in a message the program wrote
// (no escapes in the values looked up here), or "" when absent.
std::string stringMember(std::string_view msg, std::string_view name);

// A profile-like JSON object of about `size` bytes (at least 200), varied by `seed`.
std::string profileJson(int seed, std::size_t size);

// A path to measure, as the bench script names it: --path NAME=PORT:TARGET.
struct PathSpec {
  std::string name;
  std::uint16_t port = 0;
  std::string target;
};
PathSpec parsePathSpec(const std::string& value);

}  // namespace bench
