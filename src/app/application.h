// The composition root: the claimed listener, the HTTP server, the front
// door, the OBS relay and the shared folder, started and stopped as one.
// Each mode (headless, tray) is a thin shell that drives it and listens to
// its events.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "front/front_door.h"
#include "front/origin_policy.h"
#include "net/http.h"
#include "net/listener.h"
#include "relay/obs_relay.h"
#include "share/share.h"

namespace kelvane::app {

// Serving ended by itself, with why (the listener failed); stop() does not
// send it.
struct ServingEnded {
  net::Error error;
};

// Watching the shared folder for changes failed; the periodic refresh
// finds them from now on. Sent once until a watch works again.
struct WatchFailed {
  std::string why;
};

// What a shell may show: relay sessions coming and going, the end of
// serving, the loss of the folder's watch.
using Event = std::variant<relay::SessionChange, ServingEnded, WatchFailed>;
// Called from the sessions', the serving and the share's watcher threads,
// possibly at once, never after stop() has returned.
using EventSink = std::function<void(const Event&)>;

struct ApplicationOptions {
  share::ShareOptions share{};
  relay::ObsRelayOptions relay{};  // its onChange is replaced by the event sink
  // Unless set, its connection bound leaves a reserve of the process's
  // descriptors to the shared folder.
  net::ServerOptions server{};
};

class Application {
 public:
  Application(std::unique_ptr<net::Listener> listener, std::string folder,
              front::OriginPolicy origins, EventSink events, ApplicationOptions options = {});
  ~Application();  // stop()
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Serves the listener on a thread of its own.
  void start();
  // Stops accepting, tells every page that the program ends (close 1001)
  // and gives them a moment to answer; then closes the server with every
  // connection and waits for their threads, then stops the shared folder. A folder dialog still
  // open is the shell's (see Share::stop). Not to be called concurrently with itself.
  void stop();
  // Waits until serving ends, by a failure of the listener or by stop(),
  // and returns why. Only after start().
  net::Error wait() const;

  // The shell registers its folder chooser here before start().
  share::Share& share() { return share_; }
  int relaySessions() const { return relay_.active(); }

 private:
  std::unique_ptr<net::Listener> listener_;
  const EventSink events_;
  share::Share share_;
  relay::ObsRelay relay_;
  const front::FrontDoor front_;
  net::Server server_;
  std::atomic<bool> stopping_{false};
  std::promise<net::Error> served_;
  std::shared_future<net::Error> result_ = served_.get_future().share();
  std::thread serving_;  // joined by stop()
};

}  // namespace kelvane::app
