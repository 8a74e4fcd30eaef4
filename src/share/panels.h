// The panels' side of the shared folder: the panels connected to "/files",
// what each is owed (sync, ready), the hellos waiting for a greeting, and
// the sends to them. It never touches the folder or the cache.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "share/outbox.h"
#include "wsconn/ws_conn.h"

namespace kelvane::share {

// One panel connected to "/files". Its messages go out through its outbox,
// written in order by a writer thread of its session, so a panel that stops
// reading holds up nobody else.
struct ShareClient {
  ShareClient(std::unique_ptr<wsconn::WsConn> conn, std::size_t outboxBytes)
      : ws(std::move(conn)), outbox(outboxBytes) {}

  // Queues one text frame. False when it will not be sent: the connection
  // is closing, or the panel has fallen too far behind, which closes it.
  bool send(const Message& m);
  // The writer: sends what is queued until the outbox closes. A frame not
  // written within the write limit, or failing, closes the connection.
  void writeQueued();

  const std::unique_ptr<wsconn::WsConn> ws;
  Outbox outbox;
  bool sync = false;   // guarded by Panels' lock
  bool ready = false;  // guarded by Panels' lock
  // Where the panel's latest job stands in the queue; its session's alone.
  std::uint64_t lastJob = 0;
};
using ClientPtr = std::shared_ptr<ShareClient>;

// The hellos of one greeting job, with how often its panel said hello.
using Hellos = std::vector<std::pair<ClientPtr, int>>;

// Every operation may be called from any thread. One lock guards the set,
// each panel's sync and ready flags and the waiting hellos; it is held for
// short copies only, never while sending.
class Panels {
 public:
  // True when `c` is the first panel, or was the last.
  bool add(const ClientPtr& c);
  bool remove(const ClientPtr& c);
  bool any() const;
  // Whether `c` is still connected: work for a panel that has gone is
  // dropped.
  bool present(const ClientPtr& c) const;

  // "hello" and "sync": the panel syncs from now on when `sync` is set.
  void markSync(ShareClient& c, bool sync);
  void setReady(ShareClient& c);
  // A new folder: nobody holds its snapshot yet.
  void clearReady();
  // The panel syncs and lacks a snapshot.
  bool snapshotDue(const ShareClient& c) const;
  std::vector<ClientPtr> syncing(bool readyOnly) const;

  void toAll(const Message& msg) const;
  // To the ready syncing panels but `except`.
  void toSyncing(const Message& msg, const ShareClient* except) const;
  // Closes the connection of every panel still taking `text`.
  void closeHolding(const MessageText* text) const;
  void closeAll() const;
  // Tells every panel that the program ends (close 1001), each waiting at
  // most `each` (never past `by`) for a frame under way; a panel that
  // cannot be told is closed.
  void goAway(std::chrono::milliseconds each, net::Deadline by) const;
  // Waits until every panel has left, or `by`. True when all have.
  bool waitGone(net::Deadline by);

  // Greetings. A hello joins the panel's newest greeting job unless the
  // panel has queued a job behind it, so its requests still run in the
  // order sent. Each panel's greetings are its own: one taking its turn
  // among the others' jobs answers nobody else. The id of a new greeting
  // job that the caller queues, then tells its place; 0 when the hello
  // joined one already queued.
  std::uint64_t hello(const ClientPtr& c);
  void greetingQueued(std::uint64_t id, std::uint64_t place);
  // The greeting job's hellos, taken once it runs; none when its panel has
  // gone.
  Hellos takeGreeting(std::uint64_t id);

 private:
  struct PendingGreet {
    std::uint64_t id = 0;
    // In the queue, once known. Until then nobody joins: a job that the
    // joining panel queued next might yet come before it.
    std::optional<std::uint64_t> place;
    Hellos hellos;

    bool runsAfter(std::uint64_t job) const { return place && job <= *place; }
  };

  std::vector<ClientPtr> all() const;

  mutable std::mutex mu_;
  std::condition_variable emptied_;
  std::unordered_set<ClientPtr> clients_;
  std::vector<PendingGreet> greets_;
  std::uint64_t greetIds_ = 0;
};

}  // namespace kelvane::share
