// The shared-folder synchroniser behind "/files": the chosen folder and its
// state, the connected panels, the file cache, and the one worker that runs
// every job touching the folder or the cache, in order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "front/endpoint.h"
#include "json/json.h"
#include "share/cache.h"
#include "share/job_queue.h"
#include "share/messages.h"
#include "share/outbox.h"
#include "share/write.h"
#include "util/task_group.h"
#include "wsconn/ws_conn.h"

namespace kelvane::share {

inline constexpr std::size_t kJobQueueCapacity = 256;
inline constexpr auto kRefreshPeriod = std::chrono::milliseconds(1500);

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
  bool sync = false;   // guarded by Share's lock
  bool ready = false;  // guarded by Share's lock
};
using ClientPtr = std::shared_ptr<ShareClient>;

struct ShareOptions {
  std::chrono::milliseconds refreshPeriod = kRefreshPeriod;
  Durability durability = Durability::flush;
  std::size_t outboxBytes = kOutboxBytes;
};

class Share final : public front::Endpoint {
 public:
  // Asks the user for a folder (blocking); (chosen, ok).
  using PickFn = std::function<std::pair<std::string, bool>(const std::string& current)>;
  using SavedFn = std::function<void(const std::string& dir)>;

  // Starts the job worker and the refresh timer. Pick and Saved must be set
  // (or left unset) before panels connect.
  explicit Share(std::string dir, ShareOptions options = {});
  // Stops the timer and the worker (dropping jobs not yet started) and
  // waits for folder-choice tasks.
  ~Share() override;
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  PickFn Pick;
  SavedFn Saved;

  std::string Dir() const;
  void SetDir(const std::string& dir);
  // Runs the folder dialog on a task of its own.
  void chooseAsync();
  void choose();

  void serve(net::ResponseWriter& w, const net::Request& r, std::string_view key) override;

  // The folder state and, for "ok", the profiles root.
  std::pair<std::string, std::string> check() const;
  std::string stateNow() const;
  std::string folderMessage() const;
  std::vector<ClientPtr> syncing(bool readyOnly) const;
  void toSyncing(const Message& msg, const ShareClient* except) const;
  void toAll(const Message& msg) const;
  void setReady(ShareClient& c);

  // Queues a job, waiting while the queue is full.
  void enqueue(Job job);

 private:
  void runWorker();
  void runTimer(const std::stop_token& stop);
  void greet(const ClientPtr& c);
  void refresh(bool force);
  void write(const ClientPtr& c, const json::ShareMsg& request);
  void dispatch(const ClientPtr& c, json::ShareMsg request);

  const ShareOptions options_;
  mutable std::mutex mu_;
  std::string dir_;
  std::string state_;
  bool picking_ = false;
  std::unordered_set<ClientPtr> clients_;

  JobQueue jobs_{kJobQueueCapacity};
  std::atomic<bool> queued_{false};
  FileCache files_;  // the worker's alone

  util::TaskGroup chooseTasks_;
  std::mutex timerMu_;
  std::condition_variable_any timerWake_;
  std::jthread worker_;
  std::jthread timer_;
};

}  // namespace kelvane::share
