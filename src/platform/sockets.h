// The OS socket calls the network layer is built on, one call each, with no
// loops or deadlines of their own: those are portable and live in net/.
// Failures return -1 (or false) and leave the code in lastError().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::platform {

// Wide enough for a POSIX descriptor and a Winsock SOCKET alike; both use
// all bits set for "none".
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

// An address and port in plain bytes; the OS's own socket address is built
// from it in one place.
struct Endpoint {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
  bool v4 = false;
  std::string zone;  // IPv6 scope: an interface name or number
  std::uint16_t port = 0;
};

// The calling thread's last OS error code, its message, and what it means.
int lastError();
std::string errorMessage(int code);
bool wouldBlock(int code);
bool interrupted(int code);
bool timedOut(int code);
bool connectionAborted(int code);
// Out of descriptors or memory: a condition that passes as others close.
bool outOfResources(int code);

// Raises the process's soft limit on open descriptors to its hard limit, so
// that connections are refused by the program's own bound rather than by
// the system's. Nothing to do where sockets count against no such limit.
void raiseDescriptorLimit();
// The soft limit on open descriptors, which sockets count against; none
// where they count against no such limit.
std::optional<std::size_t> descriptorLimit();

// Numeric address text to bytes, as the OS reads it; false if not valid.
bool parseNumeric(std::string_view text, bool v4, std::span<std::uint8_t, 16> out);
std::string formatNumeric(std::span<const std::uint8_t, 16> bytes, bool v4);

SocketHandle openStream(bool v4);  // non-blocking, not inherited
bool setNonBlocking(SocketHandle s);
void setNoDelay(SocketHandle s);
void closeSocket(SocketHandle s);
// Shuts both directions down: wakes any thread blocked on the socket.
void shutdownBoth(SocketHandle s);
// Ends the sending direction only: the peer reads end of stream.
void shutdownSend(SocketHandle s);
// A connected pair of local stream sockets.
bool socketPair(SocketHandle (&pair)[2]);

// Starts a connect: true when connected at once, false when under way (wait
// for writability, then ask connectResult), else the error code.
std::expected<bool, int> connectStart(SocketHandle s, const Endpoint& to);
// The outcome of a connect that was under way: 0 or the error code.
int connectResult(SocketHandle s);

// Binds (address reuse on) and listens; -1 on failure. The listener is
// then waited on with acceptWaiting only.
int bindListen(SocketHandle s, const Endpoint& at);
std::uint16_t boundPort(SocketHandle s);
// Takes the next connection on a listener, non-blocking and with Nagle's
// delay off, waiting up to
// timeoutMs for it (-1: no limit); fails with a timedOut() code when none
// came. Any number of threads may wait at once. On Linux the kernel wakes
// exactly one of them per connection; on Windows all of them look and those
// too late fail with wouldBlock(). To end every wait early, signal `wake`
// and shut the listener down with shutdownBoth.
SocketHandle acceptWaiting(SocketHandle listener, SocketHandle wake, int timeoutMs);

// Bytes moved, 0 at end of stream (recv), -1 on failure.
std::ptrdiff_t receive(SocketHandle s, std::span<char> into);
// Sends the parts as one gathered write; never raises a signal.
std::ptrdiff_t sendGathered(SocketHandle s, std::span<const std::string_view> parts);

enum class Wait : std::uint8_t { read, write };

// What ends a wait on the second socket of pollOnce.
enum class Watch : std::uint8_t { hangUp, readable };

struct PollResult {
  int count = 0;         // -1: failed, 0: timed out
  bool ready = false;    // the first socket is ready
  bool watched = false;  // the second socket hung up or became readable
};
// One poll of `s`, and of `other` when it is valid; timeoutMs -1 waits
// forever.
PollResult pollOnce(SocketHandle s, Wait what, int timeoutMs, SocketHandle other = kInvalidSocket,
                    Watch otherFor = Watch::hangUp);

// A handle that one thread signals and another waits on with pollOnce
// (readable once signalled). Owned; closed on destruction.
class WakeHandle {
 public:
  static std::expected<WakeHandle, int> create();
  WakeHandle(WakeHandle&& other) noexcept;
  WakeHandle& operator=(WakeHandle&&) = delete;
  ~WakeHandle();

  void signal();
  SocketHandle waitable() const { return waitEnd_; }

 private:
  WakeHandle(SocketHandle waitEnd, SocketHandle signalEnd)
      : waitEnd_(waitEnd), signalEnd_(signalEnd) {}
  SocketHandle waitEnd_;
  SocketHandle signalEnd_;
};

// A blocking name lookup: the addresses (port 0), or the resolver's message.
std::expected<std::vector<Endpoint>, std::string> resolveName(const std::string& host);

}  // namespace kelvane::platform
