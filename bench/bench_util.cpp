#include "bench_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace bench {

double threadCpuNow() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  rank = std::clamp<std::size_t>(rank, 1, v.size());
  return v[rank - 1];
}

void result(std::string_view key, double value) {
  std::printf("%.*s %.9g\n", static_cast<int>(key.size()), key.data(), value);
  std::fflush(stdout);
}

void resultText(std::string_view key, std::string_view value) {
  std::printf("%.*s %.*s\n", static_cast<int>(key.size()), key.data(),
              static_cast<int>(value.size()), value.data());
  std::fflush(stdout);
}

void fail(std::string_view what) {
  std::fprintf(stderr, "bench: %.*s (%s)\n", static_cast<int>(what.size()), what.data(),
               std::strerror(errno));
  std::exit(1);
}

void setTimeouts(int fd, std::chrono::seconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setTimeouts(fd, std::chrono::seconds(60));
  return fd;
}

int listenLoopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = loopback(port);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 1024) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

bool writeAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool readFull(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<HandshakeAnswer> wsHandshake(int fd, std::string_view target,
                                           std::string_view extraHeaders, std::string_view origin) {
  std::string req = "GET ";
  req.append(target);
  req.append(
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Origin: ");
  req.append(origin).append("\r\n");
  req.append(extraHeaders);
  req.append("\r\n");
  if (!writeAll(fd, req.data(), req.size())) return std::nullopt;
  std::string got;
  char buf[4096];
  for (;;) {
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      HandshakeAnswer answer;
      if (got.size() > 12) answer.status = std::atoi(got.c_str() + 9);
      answer.head = got.substr(0, end);
      answer.rest = got.substr(end + 4);
      return answer;
    }
    if (got.size() > 16384) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

std::string acceptKey(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  char out[64];
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), digest, sizeof digest);
  return std::string(out, static_cast<std::size_t>(n));
}

bool WsClient::sendFrame(std::uint8_t opcode, std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xff));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
  }
  maskSeed_ = maskSeed_ * 1664525u + 1013904223u;
  char mask[4];
  std::memcpy(mask, &maskSeed_, 4);
  frame.append(mask, 4);
  for (std::size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return writeAll(fd_, frame.data(), frame.size());
}

bool WsClient::sendText(std::string_view payload) {
  return sendFrame(1, payload);
}

bool WsClient::fill(std::size_t need) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  while (buf_.size() - pos_ < need) {
    if (pos_ > (1u << 20)) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    const std::size_t old = buf_.size();
    const std::size_t chunk = std::max<std::size_t>(need - (old - pos_), 256 * 1024);
    buf_.resize(old + chunk);
    const ssize_t n = ::recv(fd_, buf_.data() + old, chunk, 0);
    if (n < 0 && errno == EINTR) {
      buf_.resize(old);
      continue;
    }
    if (n <= 0) {
      buf_.resize(old);
      return false;
    }
    buf_.resize(old + static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> WsClient::read() {
  std::string message;
  for (;;) {
    if (!fill(2)) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(buf_[pos_]);
    const auto b1 = static_cast<unsigned char>(buf_[pos_ + 1]);
    std::size_t header = 2;
    std::uint64_t len = b1 & 0x7f;
    if (len == 126) header = 4;
    if (len == 127) header = 10;
    if (!fill(header)) return std::nullopt;
    if (len >= 126) {
      len = 0;
      for (std::size_t i = 2; i < header; ++i) {
        len = (len << 8) | static_cast<unsigned char>(buf_[pos_ + i]);
      }
    }
    if (!fill(header + len)) return std::nullopt;
    const std::string_view payload(buf_.data() + pos_ + header, len);
    pos_ += header + len;
    const unsigned opcode = b0 & 0x0f;
    if (opcode == 8) return std::nullopt;
    if (opcode == 9) {
      if (!sendFrame(10, payload)) return std::nullopt;
      continue;
    }
    if (opcode == 10) continue;
    message.append(payload);
    if ((b0 & 0x80) != 0) return message;
  }
}

std::optional<WsClient> openFiles(std::uint16_t port, int page) {
  const int fd = connectLoopback(port);
  if (fd < 0) return std::nullopt;
  const std::string origin =
      page == 0 ? "http://localhost" : "http://localhost:" + std::to_string(page);
  auto answer = wsHandshake(fd, "/files", {}, origin);
  if (!answer || answer->status != 101) {
    ::close(fd);
    return std::nullopt;
  }
  return WsClient(fd, std::move(answer->rest));
}

MachineCpu machineCpu() {
  std::ifstream in("/proc/stat");
  std::string label;
  in >> label;  // "cpu": the sum over all cores
  MachineCpu cpu;
  for (int field = 0; field < 10; ++field) {
    double ticks = 0;
    if (!(in >> ticks)) break;
    // user nice system idle iowait irq softirq steal guest guest_nice;
    // guest time is already counted in user.
    if (field >= 8) continue;
    cpu.total += ticks;
    if (field != 3 && field != 4) cpu.busy += ticks;
  }
  const auto hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  cpu.busy /= hz;
  cpu.total /= hz;
  return cpu;
}

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; fields are counted after its ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nan("");
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) * 1024;
  }
  return std::nan("");
}

std::string stringMember(std::string_view msg, std::string_view name) {
  std::string needle = "\"";
  needle.append(name).append("\":\"");
  const auto at = msg.find(needle);
  if (at == std::string_view::npos) return {};
  const auto from = at + needle.size();
  const auto to = msg.find('"', from);
  if (to == std::string_view::npos) return {};
  return std::string(msg.substr(from, to - from));
}

std::string profileJson(int seed, std::size_t size) {
  const unsigned k = static_cast<unsigned>(seed) * 2654435761u;
  char head[512];
  std::snprintf(head, sizeof head,
                R"({"name":"Profile %d","scene":"Scene %u","visible":%s,"opacity":0.%02u,)"
                R"("position":{"x":%u,"y":%u},"size":{"w":1920,"h":1080},)"
                R"("colors":["#%06x","#%06x","#%06x"],"items":[{"id":1,"label":"Lower third"},)"
                R"({"id":2,"label":"Score \u00e9\n","value":%u}],"notes":")",
                seed, k % 17, k % 2 == 0 ? "true" : "false", k % 100, k % 1920, k % 1080,
                k & 0xffffff, (k >> 3) & 0xffffff, (k >> 7) & 0xffffff, k % 1000);
  std::string out = head;
  static constexpr std::string_view kWords =
      "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
      "incididunt ut labore et dolore magna aliqua. ";
  std::size_t i = k % kWords.size();
  while (out.size() + 2 < size) out.push_back(kWords[i++ % kWords.size()]);
  out.append("\"}");
  return out;
}

PathSpec parsePathSpec(const std::string& value) {
  const auto eq = value.find('=');
  const auto colon = value.find(':', eq);
  if (eq == std::string::npos || colon == std::string::npos) fail("bad --path");
  PathSpec p;
  p.name = value.substr(0, eq);
  p.port = static_cast<std::uint16_t>(std::atoi(value.substr(eq + 1, colon - eq - 1).c_str()));
  p.target = value.substr(colon + 1);
  return p;
}

}  // namespace bench
