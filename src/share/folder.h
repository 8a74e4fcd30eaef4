// The folder's side of the shared folder: the chosen folder, its state and
// the choice of a new one, the file cache, and the one worker that runs
// every job touching the folder or the cache (greetings, writes, refreshes),
// each panel's in order and the panels in turns, fed by a refresh timer and
// a watcher of the folder.
//
// Threads: the worker runs the jobs, and the cache, the snapshot last built
// from it, rebuildDue_ and linked_ are its alone. The timer and the watcher
// only queue refreshes, each with the walk plan it takes from the watcher.
// Locks, never one while the other is held, never across file or network
// input and output or a send:
// - mu_ guards the folder (dir_, state_, picker_, picking_, stopped_);
// - wakeMu_ guards what the threads wait for: stopping_.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "share/cache.h"
#include "share/folder_state.h"
#include "share/folder_watcher.h"
#include "share/job_queue.h"
#include "share/options.h"
#include "share/outbox.h"
#include "share/panels.h"
#include "share/requests.h"
#include "share/write_budget.h"

namespace kelvane::share {

class Folder {
 public:
  // Starts the worker, the timer and the watcher. `panels` outlives this.
  Folder(std::string dir, ShareOptions options, Panels& panels);
  ~Folder();  // stop()
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Stops the timer, the watcher and the worker, dropping jobs not yet
  // started; later choices and writes are refused.
  void stop();

  std::string dir() const;
  // Sets the folder at once and queues the forced refresh that tells
  // every panel.
  void setDir(const std::string& dir);
  // Whether folder messages say a chooser can open a dialog.
  void setPicker(bool picker);
  // Share::beginChoice and Share::finishChoice.
  std::optional<std::string> beginChoice();
  bool finishChoice(const std::string& chosen);
  // The folder message as things stand.
  std::string folderMessage() const;

  // The first panel came or the last went: the watcher looks again.
  void panelsChanged();
  // Queues the greeting job `id` of the panel's hellos (waiting while its
  // jobs fill the queue); its place in the queue, 0 once stopped.
  std::uint64_t queueGreeting(const ShareClient& c, std::uint64_t id);
  // Queues a write; `ticket`, its message's share of the budget, is held
  // until the job is done with. Its place in the queue.
  std::uint64_t queueWrite(const ClientPtr& c, ShareMsg request, WriteBudget::Ticket ticket);

 private:
  // The folder state and, for ok, the profiles root.
  std::pair<FolderState, std::string> check() const;
  FolderState stateNow() const;
  // Queues a job in the turn of `asker` (null: the folder's own refreshes).
  std::uint64_t enqueue(Asker asker, Job job);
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

  // The jobs, on the worker. A refresh walks what its plan says, and
  // always looks at the files with other names (hard links), whose changes
  // under those names no watch of this folder sees.
  void greet(std::uint64_t id, const WalkPlan& plan);
  void refresh(const WalkPlan& plan, bool force = false);
  void refreshOnce(const WalkPlan& plan, bool force);
  // The folders of the linked files that changed since they were read.
  std::vector<std::string> changedLinks(const std::string& root) const;
  void write(const ClientPtr& c, const ShareMsg& request);

  const ShareOptions options_;
  Panels& panels_;

  mutable std::mutex mu_;
  std::string dir_;
  FolderState state_ = FolderState::unchecked;  // written by the worker alone
  bool picker_ = false;
  bool picking_ = false;  // a choice is open
  bool stopped_ = false;

  JobQueue jobs_{kJobQueueCapacity};
  std::atomic<bool> queued_{false};  // a timer or watcher refresh waits
  // The worker's alone: the cache, the snapshot last built from it, and
  // whether the cache must be read afresh (a refresh that ran out of memory
  // part way may have taken in changes it did not announce).
  FileCache files_;
  std::weak_ptr<const MessageText> snapshot_;
  std::uint64_t snapshotOf_ = 0;
  bool rebuildDue_ = false;
  // The profiles with more than one name, as the walks last found them.
  std::vector<std::string> linked_;

  // A plain flag and condition variables, not a stop token: MinGW's
  // libstdc++ can deadlock removing a stop callback while the stop is
  // requested.
  std::mutex wakeMu_;
  bool stopping_ = false;
  std::condition_variable timerWake_;

  std::jthread worker_;
  std::jthread timer_;
  std::optional<FolderWatcher> watcher_;
};

}  // namespace kelvane::share
