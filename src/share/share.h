// The shared-folder service behind "/files": the endpoint that joins the
// panels' side (Panels: sessions, outboxes, broadcasts, greetings) and the
// folder's side (Folder: the chosen folder and its state, the cache, and the
// one worker that runs every job touching the folder or the cache, in
// order). A panel's session reads, decodes and queues; it never touches the
// folder or the cache.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "front/endpoint.h"
#include "share/folder.h"
#include "share/folder_chooser.h"
#include "share/options.h"
#include "share/panels.h"
#include "share/requests.h"
#include "share/write_budget.h"

namespace kelvane::share {

inline constexpr std::uint16_t kCloseTooManyPanels = 1013;  // try again later
inline constexpr std::string_view kTooManyPanels = "Too many panels of this page are open";

class Share final : public front::Endpoint {
 public:
  // Starts the folder's worker, refresh timer and watcher.
  explicit Share(std::string dir, ShareOptions options = {});
  ~Share() override;  // stop()
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // The shell that can ask the user for a folder; unset (headless), a
  // panel's "choose" only re-sends the folder message. Set before panels
  // connect; it outlives their sessions.
  void setChooser(FolderChooser* chooser);

  std::string Dir() const;
  void SetDir(const std::string& dir);
  // Opens a choice of folder: the panels are told that a dialog is open,
  // and the folder it should start at is returned. None while a choice is
  // open already (the panels are told the folder as it stands again) or
  // once the share has stopped.
  std::optional<std::string> beginChoice();
  // Ends the open choice with the folder chosen, "" for none: a folder is
  // set (SetDir), otherwise the panels are told it stands. True when the
  // folder was set; false also once the share has stopped, which takes no
  // answer of a dialog left open.
  bool finishChoice(const std::string& chosen);

  // One panel's session, on its HTTP connection's thread, until it ends.
  void serve(net::ResponseWriter& w, const net::Request& r, std::string_view key) override;

  // Stops the timer and the worker (dropping jobs not yet started) and
  // closes the panels' connections. A folder dialog still open is the
  // shell's: its answer, when it comes, is not taken. The panels' sessions
  // are the caller's to end and wait for (the HTTP server's).
  void stop();
  // Before stop(): every panel is told that the program ends (close 1001);
  // waitGone then gives them until `by` to answer and leave.
  void goAway(net::Deadline by);
  bool waitGone(net::Deadline by) { return panels_.waitGone(by); }

 private:
  // A session's place among those of its page origin; released when it
  // ends.
  class OriginSlot;

  void dispatch(const ClientPtr& c, ShareMsg request, WriteBudget::Ticket ticket);
  void hello(const ClientPtr& c);

  const std::size_t outboxBytes_;
  const std::size_t sessionsPerOrigin_;
  const std::chrono::milliseconds largeMessageTime_;
  std::mutex originsMu_;
  std::unordered_map<std::string, std::size_t> sessionsOf_;  // by origin, under originsMu_
  std::atomic<FolderChooser*> chooser_{nullptr};
  WriteBudget budget_;  // before folder_: its jobs hold tickets until it stops
  Panels panels_;
  Folder folder_;  // after panels_: it sends to them until it stops
};

}  // namespace kelvane::share
