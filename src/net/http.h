// A small HTTP/1.1 server: a thread per connection, a deadline on each
// request head, and a handler that may take the raw connection over together
// with every byte already read from it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "net/conn.h"
#include "net/listener.h"
#include "net/reader.h"
#include "util/task_group.h"

namespace kelvane::net {

// Header fields in the order received; names compare without regard to case.
class Headers {
 public:
  void add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }
  std::optional<std::string_view> first(std::string_view name) const;
  std::vector<std::string_view> all(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string target;                                      // as sent
  std::string path;                                        // percent-decoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  Headers headers;

  // The first value of a query parameter, "" when absent.
  std::string queryValue(std::string_view name) const;
};

// The connection, and the reader holding whatever the client sent past the
// request head, handed over by `ResponseWriter::hijack`.
struct Hijacked {
  StreamPtr stream;
  ConnPtr conn;  // the same connection as a socket, for the relay; null over other streams
  std::unique_ptr<Reader> reader;
};

class ResponseWriter {
 public:
  // Over a socket, as the server has one.
  ResponseWriter(ConnPtr conn, std::unique_ptr<Reader> reader, bool headOnly, bool keepAlive);
  // Over any stream: there is then no socket to watch or to hand over.
  ResponseWriter(StreamPtr stream, std::unique_ptr<Reader> reader, bool headOnly, bool keepAlive);

  // Writes one complete response. Date and Content-Length are added.
  Result<void> respond(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view body);
  // The plain-text error form: the message and a line feed, not sniffable.
  Result<void> error(int status, std::string_view message);

  Result<Hijacked> hijack();
  bool hijacked() const { return reader_ == nullptr; }
  bool keepAlive() const { return keepAlive_; }
  // The client's socket, watched to abandon work when the client goes away.
  SocketHandle clientSocket() const { return conn_ ? conn_->handle() : kInvalidSocket; }

 private:
  friend class Server;
  StreamPtr stream_;
  ConnPtr conn_;
  std::unique_ptr<Reader> reader_;
  bool headOnly_;
  bool keepAlive_;
  bool responded_ = false;
  bool failed_ = false;                        // the response could not be written whole
  std::optional<Clock::duration> writeLimit_;  // for each response, from its start
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

struct ServerOptions {
  std::chrono::milliseconds headerTimeout{10'000};
  // Time allowed to write one response: a client that reads nothing loses
  // its connection, instead of holding a thread and a descriptor for ever.
  std::chrono::milliseconds writeTimeout{10'000};
  std::size_t maxHeaderBytes = 1 << 20;
  // Connections open at once (taken-over ones included); at the bound the
  // server stops accepting until one ends. None when unset.
  std::optional<std::size_t> maxConnections;
  // Threads that wait for connections: how long one waits for the next
  // (idleKeep) and how many may wait at once (maxIdle; one always does).
  util::TaskGroupOptions connectionThreads;
};

// Each connection is served on the thread that accepted it: idle threads
// wait in accept together, the system gives each new connection to one of
// them, and no connection is handed between threads. Another thread starts
// whenever the last waiting one takes a connection. At the connection bound,
// or when the process is out of descriptors, the waiting threads wait for a
// connection to end instead.
class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  ~Server();  // closes and joins every connection thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts until the listener fails or `close` is called; returns why. The
  // listener is closed and no longer used when it returns.
  Error serve(Listener& listener);
  // Stops accepting, shuts every connection down and waits for their threads.
  void close();

 private:
  // A thread's life: serve `first` if given, then accept and serve in turn.
  void acceptAndServe(ConnPtr first);
  // With mu_ held, released while the thread starts.
  bool startThread(std::unique_lock<std::mutex>& lock, ConnPtr first);
  bool accepting() const { return !closing_ && !failure_ && listener_ != nullptr; }
  bool roomForOneMore() const;  // with mu_ held
  // With mu_ held (released while waiting): the next connection once there
  // is room for it, or why there is none.
  Result<ConnPtr> acceptNext(std::unique_lock<std::mutex>& lock,
                             std::optional<std::chrono::milliseconds> within);
  void serveConn(const ConnPtr& conn);

  Handler handler_;
  ServerOptions options_;
  std::mutex mu_;
  std::condition_variable changed_;  // the waiting threads' count, or why serving ends
  std::condition_variable room_;     // a connection ended, or serving ends
  bool closing_ = false;
  Listener* listener_ = nullptr;
  std::optional<Error> failure_;       // the listener failed under a thread
  std::size_t waiting_ = 0;            // threads in or on their way into accept
  std::size_t inAccept_ = 0;           // of those, the ones in the listener's accept
  std::uint64_t ended_ = 0;            // connections ended so far
  std::unordered_set<ConnPtr> conns_;  // open connections, to shut down on close
  util::TaskGroup tasks_;
};

enum class HeadFailure { badRequest, tooLarge, gone };

struct RequestHead {
  Request request;
  bool keepAlive = false;
};

// Reads one request head (at most `maxHeaderBytes`); bytes after it stay in
// the reader. `gone` means the client went away or the deadline passed.
std::expected<RequestHead, HeadFailure> readRequest(Reader& reader, std::size_t maxHeaderBytes);

// Formats the current time as an HTTP date (RFC 7231 IMF-fixdate).
std::string httpDate(std::chrono::system_clock::time_point when);
std::string_view statusText(int status);

}  // namespace kelvane::net
