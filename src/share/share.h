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
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "front/endpoint.h"
#include "platform/folder_watch.h"
#include "share/cache.h"
#include "share/folder_state.h"
#include "share/job_queue.h"
#include "share/messages.h"
#include "share/outbox.h"
#include "share/requests.h"
#include "share/write.h"
#include "wsconn/ws_conn.h"

namespace kelvane::share {

inline constexpr std::size_t kJobQueueCapacity = 256;
inline constexpr auto kRefreshPeriod = std::chrono::milliseconds(1500);
// Changes on disk wait this long for more before a refresh looks at them,
// so an editor's several writes make one refresh; a steady stream of
// changes still makes one at least as often as kWatchBurst.
inline constexpr auto kWatchQuiet = std::chrono::milliseconds(20);
inline constexpr auto kWatchBurst = std::chrono::milliseconds(200);
// While a watch reports every change, refreshes with nothing reported skip
// the walk of the folder, but one walks it at least this often.
inline constexpr auto kFullWalkPeriod = std::chrono::seconds(30);
// Past this many reported folders a refresh walks the whole tree.
inline constexpr std::size_t kMaxWalkFolders = 64;
// A watch that failed is tried again after this long.
inline constexpr auto kWatchRetry = std::chrono::seconds(30);
// Folder levels below the profiles root that hold profiles.
inline constexpr int kWatchDepth = 2;
// Content of the writes waiting for the worker, all panels together; a
// panel with a write beyond it waits, and so stops reading, until there is
// room. Large enough for one write of the largest file.
inline constexpr std::size_t kQueuedWriteBytes = 64ull << 20;
inline constexpr std::string_view kErrNoMemory = "Not enough memory";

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
  // Where the panel's latest job stands in the queue; its session's alone.
  std::uint64_t lastJob = 0;
};
using ClientPtr = std::shared_ptr<ShareClient>;

struct ShareOptions {
  std::chrono::milliseconds refreshPeriod = kRefreshPeriod;
  Durability durability = Durability::flush;
  std::size_t outboxBytes = kOutboxBytes;
  std::size_t queuedWriteBytes = kQueuedWriteBytes;
  RetryPolicy retries{};
  // Told after each refresh has run, on the worker (tests count them).
  std::function<void()> refreshed{};
  // Folders watched at most at once; 0: the system's limit alone.
  std::size_t maxWatches = 0;
  // Told, on the watcher's thread, when watching the folder for changes
  // fails and the periodic refresh alone finds them, with why; once until a
  // watch works again.
  std::function<void(const std::string& why)> watchFailed{};
  // Told, on the watcher's thread, whenever a watch of the folder starts.
  std::function<void()> watchStarted{};
};

class Share final : public front::Endpoint {
 public:
  // Asks the user for a folder (blocking); (chosen, ok).
  using PickFn = std::function<std::pair<std::string, bool>(const std::string& current)>;
  using SavedFn = std::function<void(const std::string& dir)>;

  // Starts the job worker and the refresh timer.
  explicit Share(std::string dir, ShareOptions options = {});
  ~Share() override;  // stop()
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // The folder dialog; unset (headless), a panel's "choose" only re-sends
  // the folder message. Set before panels connect.
  void setPick(PickFn pick);
  // Told of every folder SetDir sets; after a dialog, on the dialog's
  // thread while stop() waits for it, so it must not stop the share.
  void setSaved(SavedFn saved);

  std::string Dir() const;
  void SetDir(const std::string& dir);
  // Runs the folder dialog on the caller's thread, then sets the folder.
  // While a dialog is open already (or there is none) it only tells the
  // panels the folder as it stands.
  void choose();
  // The same on a thread of its own, so the caller never waits for the
  // user: at most one such thread runs at a time.
  void chooseInBackground();

  void serve(net::ResponseWriter& w, const net::Request& r, std::string_view key) override;

  // Stops the timer and the worker (dropping jobs not yet started) and
  // closes the panels' connections. Does not wait for a folder dialog
  // still open: it finds the share stopped when it returns. The panels'
  // sessions are the caller's to end and wait for (the HTTP server's).
  void stop();

 private:
  // What a folder-choice thread may still touch after the share has
  // stopped or gone: the share while it runs, null after.
  struct PickerGate {
    std::mutex mu;
    Share* share = nullptr;
  };
  // Runs a choice that the caller has claimed (`choosing_` set).
  static void chooseThrough(const std::shared_ptr<PickerGate>& gate);
  // Claims the one choice that may run; false, having told the panels the
  // folder as it stands, when none can start.
  bool claimChoice();

  // Hellos that wait for one greeting job: it refreshes once and answers
  // them all. A panel joins the newest only when none of its own jobs is
  // queued behind that one, so its requests still run in the order sent.
  struct PendingGreet {
    std::uint64_t id = 0;
    // In the queue, once known. Until then nobody joins: a job that the
    // joining panel queued next might yet come before it.
    std::optional<std::uint64_t> place;
    std::vector<std::pair<ClientPtr, int>> hellos;

    bool runsAfter(std::uint64_t job) const { return place && job <= *place; }
  };
  // Holds a write's share of kQueuedWriteBytes until its job is gone.
  class WriteTicket;

  // The folder state and, for ok, the profiles root.
  std::pair<FolderState, std::string> check() const;
  FolderState stateNow() const;
  std::string folderMessage() const;
  std::vector<ClientPtr> syncing(bool readyOnly) const;
  void toSyncing(const Message& msg, const ShareClient* except) const;
  void toAll(const Message& msg) const;
  void setReady(ShareClient& c);
  // Queues a job, waiting while the queue is full; its place in the queue.
  std::uint64_t enqueue(Job job);
  // Waits for room for a write of `bytes`; false once stopping.
  bool reserveWrite(std::size_t bytes);
  void releaseWrite(std::size_t bytes);
  // The snapshot of the cache as it is, built once and shared by every
  // panel that is sent it while it is current.
  Message snapshot();
  // After each job: a large snapshot the cache has moved past is let go.
  void dropStaleSnapshot();

  void runWorker();
  void runTimer();
  // Queues a refresh unless one queued this way waits already, while any
  // panel is connected.
  void queueRefresh();
  // Watches the folder while panels are connected and queues a refresh
  // when it changes.
  void runWatcher();
  // Makes the watcher look again at the panels and the folder.
  void pokeWatcher();
  // What a refresh walks: nothing (the watch of this folder has seen every
  // change since the last walk, which is recent, and none came), the
  // folders it reported, or the whole tree ("").
  std::optional<std::vector<std::string>> walkPlan(bool force);
  // Makes the next refresh walk the whole tree.
  void walkWhole();
  void hello(const ClientPtr& c);
  void greet(std::uint64_t id);
  void refresh(bool force);
  void refreshOnce(bool force);
  void write(const ClientPtr& c, const ShareMsg& request);
  void dispatch(const ClientPtr& c, ShareMsg request);

  const ShareOptions options_;
  const std::shared_ptr<PickerGate> gate_ = std::make_shared<PickerGate>();
  mutable std::mutex mu_;
  PickFn pick_;
  SavedFn saved_;
  std::string dir_;
  FolderState state_ = FolderState::unchecked;
  bool picking_ = false;
  bool choosing_ = false;  // a choice runs, its dialog open or about to be
  std::unordered_set<ClientPtr> clients_;
  std::vector<PendingGreet> greets_;
  std::uint64_t greetIds_ = 0;

  JobQueue jobs_{kJobQueueCapacity};
  std::atomic<bool> queued_{false};
  // The worker's alone: the cache, the snapshot last built from it, and
  // whether the cache must be read afresh (a refresh that ran out of memory
  // part way may have taken in changes it did not announce).
  FileCache files_;
  std::weak_ptr<const std::string> snapshot_;
  std::uint64_t snapshotOf_ = 0;
  bool rebuildDue_ = false;

  std::mutex writesMu_;
  std::condition_variable writesRoom_;
  std::size_t queuedWrites_ = 0;
  bool stopping_ = false;

  // A plain flag and condition variable, not a stop token: MinGW's
  // libstdc++ can deadlock removing a stop callback while the stop is
  // requested.
  std::mutex timerMu_;
  std::condition_variable timerWake_;
  bool timerStopping_ = false;

  std::mutex watchMu_;
  std::condition_variable watchWake_;
  bool watchStopping_ = false;
  bool watchPoked_ = false;
  platform::FolderWatch* watch_ = nullptr;  // the watcher's, to wake it
  // Set by the watcher under mu_: a watch of dir_ reports every change.
  bool watchComplete_ = false;
  // Since the last walk began, under mu_: a watch started or failed, or
  // a walk could not finish (walk the whole tree), and the folders a
  // complete watch reported.
  bool walkAll_ = true;
  std::vector<std::string> walkFolders_;
  std::chrono::steady_clock::time_point lastWalk_{};

  std::jthread worker_;
  std::jthread timer_;
  std::jthread watcher_;
};

}  // namespace kelvane::share
