#include <algorithm>
#include <ctime>
#include <new>

#include "net/head_parser.h"
#include "net/http.h"
#include "net/url_decode.h"
#include "platform/calendar.h"
#include "platform/sockets.h"
#include "util/text.h"

namespace kelvane::net {

namespace {

// Feeds the parser from the reader until a whole head is parsed. Bytes past
// the head stay in the reader.
std::optional<HeadFailure> feedParser(Reader& reader, MessageParser<true>& parser) {
  for (;;) {
    switch (parser.feed(reader)) {
      case FeedResult::done:
        return std::nullopt;
      case FeedResult::tooLarge:
        return HeadFailure::tooLarge;
      case FeedResult::malformed:
        return HeadFailure::badRequest;
      case FeedResult::needMore:
        if (!reader.fill()) return HeadFailure::gone;
    }
  }
}

// Answers a request that cannot be served and closes: the write side first,
// then a short drain so that unread input does not turn the close into a
// reset that destroys the answer before the client reads it.
void refuse(Conn& conn, int status) {
  const std::string body = std::to_string(status) + " " + std::string(statusText(status));
  std::string head = "HTTP/1.1 " + body +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  conn.setWriteDeadline(Clock::now() + std::chrono::seconds(5));
  if (!conn.writev(head, body)) return;
  platform::shutdownSend(conn.handle());
  conn.setReadDeadline(Clock::now() + std::chrono::milliseconds(500));
  char sink[4096];
  while (conn.read(sink)) {
  }
}

}  // namespace

std::optional<std::string_view> Headers::first(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (util::equalFoldAscii(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (util::equalFoldAscii(n, name)) out.emplace_back(v);
  }
  return out;
}

std::string Request::queryValue(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return {};
}

std::string_view statusText(int status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    case 502:
      return "Bad Gateway";
    default:
      return "Unknown";
  }
}

std::string httpDate(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  const std::tm utc = platform::utcCalendar(t);
  char text[64];
  const auto n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, n);
}

ResponseWriter::ResponseWriter(ConnPtr conn, std::unique_ptr<Reader> reader, bool headOnly,
                               bool keepAlive)
    : ResponseWriter(StreamPtr(conn), std::move(reader), headOnly, keepAlive) {
  conn_ = std::move(conn);
}

ResponseWriter::ResponseWriter(StreamPtr stream, std::unique_ptr<Reader> reader, bool headOnly,
                               bool keepAlive)
    : stream_(std::move(stream)),
      reader_(std::move(reader)),
      headOnly_(headOnly),
      keepAlive_(keepAlive) {}

Result<void> ResponseWriter::respond(
    int status, const std::vector<std::pair<std::string, std::string>>& headers,
    std::string_view body) {
  if (hijacked() || responded_) return fail(Error::Kind::closed, "response already written");
  responded_ = true;
  std::string head =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) + "\r\n";
  for (const auto& [name, value] : headers)
    head.append(name).append(": ").append(value).append("\r\n");
  head.append("Date: ").append(httpDate(std::chrono::system_clock::now())).append("\r\n");
  // A 204 has no body, and says nothing of its length.
  if (status != 204)
    head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  if (!keepAlive_) head.append("Connection: close\r\n");
  head.append("\r\n");
  if (writeLimit_) stream_->setWriteDeadline(Clock::now() + *writeLimit_);
  auto written = stream_->writev(head, headOnly_ ? std::string_view() : body);
  failed_ = !written;
  return written;
}

Result<void> ResponseWriter::error(int status, std::string_view message) {
  const std::string body = std::string(message) + "\n";
  return respond(
      status,
      {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}, body);
}

Result<Hijacked> ResponseWriter::hijack() {
  if (hijacked()) return fail(Error::Kind::closed, "connection already taken over");
  if (responded_) return fail(Error::Kind::closed, "response already written");
  return Hijacked{stream_, conn_, std::move(reader_)};
}

Server::Server(Handler handler, ServerOptions options)
    : handler_(std::move(handler)),
      options_(std::move(options)),
      // A thread ends when its loop does: waiting threads are kept by the loop.
      tasks_(
          {.idleKeep = {}, .maxIdle = 0, .startThread = options_.connectionThreads.startThread}) {}

Server::~Server() {
  close();
}

Error Server::serve(Listener& listener) {
  std::unique_lock lock(mu_);
  if (closing_) return Error{Error::Kind::closed, "http: Server closed"};
  listener_ = &listener;
  failure_.reset();
  while (accepting()) {
    if (waiting_ > 0) {
      changed_.wait(lock);
      continue;
    }
    if (startThread(lock, nullptr)) continue;
    // No thread could start (a process limit): wait here instead, and give
    // the connection a thread of its own or drop it.
    ++waiting_;
    auto conn = acceptNext(lock, std::nullopt);
    --waiting_;
    if (!conn) {
      if (conn.error().is(Error::Kind::timeout)) continue;
      if (accepting()) failure_ = conn.error();
      break;
    }
    conns_.insert(*conn);
    if (!accepting() || !startThread(lock, *conn)) {
      (*conn)->close();
      conns_.erase(*conn);
      ++ended_;
      room_.notify_all();
    }
  }
  // Threads busy with a connection see listener_ gone and end there; the
  // ones waiting are woken by the close, and none uses the listener after.
  listener_ = nullptr;
  room_.notify_all();
  lock.unlock();
  listener.close();
  lock.lock();
  changed_.wait(lock, [this] { return waiting_ == 0; });
  // The loop ends on close() (closing_) or with failure_ set.
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access)
  return closing_ ? Error{Error::Kind::closed, "http: Server closed"} : *failure_;
}

bool Server::startThread(std::unique_lock<std::mutex>& lock, ConnPtr first) {
  // A thread that will wait in accept counts as waiting from now on, so no
  // other thread starts one more while this one starts.
  const bool waits = first == nullptr;
  if (waits) ++waiting_;
  lock.unlock();
  const bool started = tasks_.spawn([this, first = std::move(first)] { acceptAndServe(first); });
  lock.lock();
  if (!started && waits) --waiting_;
  return started;
}

void Server::acceptAndServe(ConnPtr conn) {
  const std::size_t keepWaiting = std::max<std::size_t>(options_.connectionThreads.maxIdle, 1);
  std::unique_lock lock(mu_);
  for (;;) {
    if (conn) {
      lock.unlock();
      try {
        serveConn(conn);
      } catch (const std::bad_alloc&) {
        // Out of memory for this connection: it ends, the others go on.
        conn->close();
      }
      {
        std::lock_guard erase(mu_);
        conns_.erase(conn);
      }
      conn = nullptr;  // the socket is released outside the lock
      lock.lock();
      // Only now is its descriptor free for the next connection.
      ++ended_;
      room_.notify_all();
      if (!accepting() || waiting_ >= keepWaiting) return;
      ++waiting_;
    }
    // Counted in waiting_ from here until the accept returns.
    Result<ConnPtr> next = acceptNext(lock, options_.connectionThreads.idleKeep);
    --waiting_;
    if (!next && next.error().is(Error::Kind::timeout) && accepting()) {
      // Idle: this thread ends, unless it is the last one waiting.
      if (waiting_ > 0) return;
      ++waiting_;
      continue;
    }
    if (next && accepting()) {
      conn = *next;
      conns_.insert(conn);
    } else if (next) {
      (*next)->close();
    } else if (accepting()) {
      failure_ = next.error();
      room_.notify_all();
    }
    // serve() starts another waiting thread, or learns why serving ends.
    if (waiting_ == 0 || failure_) changed_.notify_all();
    if (!conn) return;
  }
}

bool Server::roomForOneMore() const {
  return !options_.maxConnections || conns_.size() + inAccept_ < *options_.maxConnections;
}

Result<ConnPtr> Server::acceptNext(std::unique_lock<std::mutex>& lock,
                                   std::optional<std::chrono::milliseconds> within) {
  // Out of descriptors, the next try waits for a connection to end, or this
  // long at most (descriptors held elsewhere end unseen), doubled each time.
  constexpr std::chrono::milliseconds kFirstPause{10};
  constexpr std::chrono::milliseconds kLongestPause{1000};
  std::chrono::milliseconds pause = kFirstPause;
  for (;;) {
    room_.wait(lock, [this] { return !accepting() || roomForOneMore(); });
    if (!accepting()) return fail(Error::Kind::closed, "http: Server closed");
    ++inAccept_;
    Listener* listener = listener_;
    lock.unlock();
    auto next = listener->accept(within);
    lock.lock();
    --inAccept_;
    if (next) return next;
    // The place held for a connection that did not come is free again.
    room_.notify_all();
    if (!next.error().is(Error::Kind::exhausted)) return next;
    const std::uint64_t seen = ended_;
    room_.wait_for(lock, pause, [&] { return ended_ != seen || !accepting(); });
    pause = std::min(pause * 2, kLongestPause);
  }
}

void Server::close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    if (listener_ != nullptr) listener_->close();
    for (const auto& c : conns_) c->close();
  }
  changed_.notify_all();
  room_.notify_all();
  tasks_.joinAll();
}

std::expected<RequestHead, HeadFailure> readRequest(Reader& reader, std::size_t maxHeaderBytes) {
  MessageParser<true> parser(maxHeaderBytes);
  if (const auto failure = feedParser(reader, parser)) return std::unexpected(*failure);
  ParsedMessage& head = parser.message();
  auto target = parseTarget(head.target);
  if (!target) return std::unexpected(HeadFailure::badRequest);
  RequestHead out;
  Request& request = out.request;
  request.method = std::move(head.method);
  request.target = std::move(head.target);
  request.path = std::move(target->path);
  request.query = std::move(target->query);
  for (auto& [name, value] : head.fields) request.headers.add(std::move(name), std::move(value));
  // Request bodies are never read, so a request that has one ends the
  // connection rather than leaving the body to be taken for the next head.
  const bool hasBody = parser.chunked() || parser.content_length().value_or(0) > 0;
  out.keepAlive = parser.keep_alive() && !hasBody;
  return out;
}

void Server::serveConn(const ConnPtr& conn) {
  auto reader = std::make_unique<Reader>(*conn);
  for (;;) {
    conn->setReadDeadline(Clock::now() + options_.headerTimeout);
    auto head = readRequest(*reader, options_.maxHeaderBytes);
    if (!head) {
      if (head.error() == HeadFailure::tooLarge) refuse(*conn, 431);
      if (head.error() == HeadFailure::badRequest) refuse(*conn, 400);
      conn->close();
      return;
    }
    conn->setReadDeadline(kNoDeadline);
    const Request& request = head->request;
    ResponseWriter w(conn, std::move(reader), request.method == "HEAD", head->keepAlive);
    w.writeLimit_ = options_.writeTimeout;
    handler_(w, request);
    if (w.hijacked()) return;
    if (!w.responded_) (void)w.respond(200, {}, "");
    // A response cut short leaves nothing the client could read a next one
    // after; and a client that reads nothing would have its next requests
    // answered one write deadline at a time.
    if (w.failed_ || !w.keepAlive()) {
      conn->close();
      return;
    }
    reader = std::move(w.reader_);
  }
}

}  // namespace kelvane::net
