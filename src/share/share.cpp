#include "share/share.h"

#include <new>
#include <system_error>
#include <thread>

#include "share/messages.h"

namespace kelvane::share {

Share::Share(std::string dir, ShareOptions options)
    : outboxBytes_(options.outboxBytes), folder_(std::move(dir), std::move(options), panels_) {}

Share::~Share() {
  stop();
}

void Share::stop() {
  folder_.stop();
  panels_.closeAll();
}

void Share::setChooser(FolderChooser* chooser) {
  chooser_.store(chooser);
  folder_.setPicker(chooser != nullptr);
}

std::string Share::Dir() const {
  return folder_.dir();
}

void Share::SetDir(const std::string& dir) {
  folder_.setDir(dir);
}

std::optional<std::string> Share::beginChoice() {
  return folder_.beginChoice();
}

bool Share::finishChoice(const std::string& chosen) {
  return folder_.finishChoice(chosen);
}

void Share::serve(net::ResponseWriter& w, const net::Request&, std::string_view key) {
  auto ws = wsconn::acceptWS(w, key);
  if (!ws) return;
  auto client = std::make_shared<ShareClient>(std::move(*ws), outboxBytes_);
  std::jthread writer;
  try {
    writer = std::jthread([&c = *client] { c.writeQueued(); });
  } catch (const std::system_error&) {
    // No thread to write with: the panel is turned away before it counts.
    (void)client->ws->Close();
    return;
  }
  if (panels_.add(client)) folder_.panelsChanged();
  try {
    for (;;) {
      auto msg = client->ws->read();
      if (!msg) break;
      auto request = decodeShareMsg(*msg);
      msg->clear();
      msg->shrink_to_fit();  // a write's content waits in the request alone
      if (!request) continue;
      if (request->Op == "write" && !folder_.reserveWrite(request->Data.size())) break;
      dispatch(client, std::move(*request));
    }
  } catch (const std::bad_alloc&) {
    // Out of memory for this panel's message: the panel goes, the rest stay.
  }
  if (panels_.remove(client)) folder_.panelsChanged();
  // What still waits is dropped; a frame under way ends first, so the close
  // frame follows it whole.
  client->outbox.close();
  writer.join();
  (void)client->ws->Close();
}

void Share::dispatch(const ClientPtr& c, ShareMsg request) {
  if (request.Op == "hello" || request.Op == "sync") {
    panels_.markSync(*c, request.Sync || request.Op == "sync");
    hello(c);
  } else if (request.Op == "write") {
    c->lastJob = folder_.queueWrite(c, std::move(request));
  } else if (request.Op == "choose") {
    if (FolderChooser* chooser = chooser_.load(); chooser != nullptr) {
      chooser->choose();
    } else {
      panels_.toAll(message(folder_.folderMessage()));
    }
  }
}

void Share::hello(const ClientPtr& c) {
  const std::uint64_t id = panels_.hello(c);
  if (id == 0) return;  // answered by a greeting already queued
  const std::uint64_t place = folder_.queueGreeting(*c, id);
  c->lastJob = place;
  panels_.greetingQueued(id, place);
}

}  // namespace kelvane::share
