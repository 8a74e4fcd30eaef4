#include "app/application.h"

#include <algorithm>

#include "platform/sockets.h"

namespace kelvane::app {

namespace {

// Descriptors kept for everything but connections, whatever they take: the
// folder work (a scan holds one per folder level, a write a few), the log,
// the program's own handles.
constexpr std::size_t kReservedDescriptors = 128;

// A connection holds one descriptor, a relay session two (the page's and
// OBS's); the bound allows for every connection being a relay session.
std::optional<std::size_t> connectionBound(std::optional<std::size_t> descriptors) {
  if (!descriptors) return std::nullopt;
  const std::size_t forConnections = *descriptors > 2 * kReservedDescriptors
                                         ? *descriptors - kReservedDescriptors
                                         : *descriptors / 2;
  return std::max<std::size_t>(forConnections / 2, 1);
}

net::ServerOptions bounded(net::ServerOptions options) {
  if (!options.maxConnections)
    options.maxConnections = connectionBound(platform::descriptorLimit());
  return options;
}

relay::ObsRelayOptions withEvents(relay::ObsRelayOptions options, const EventSink& events) {
  options.onChange = [events](const relay::SessionChange& change) {
    if (events) events(change);
  };
  return options;
}

share::ShareOptions withEvents(share::ShareOptions options, const EventSink& events) {
  options.watchFailed = [events](const std::string& why) {
    if (events) events(WatchFailed{why});
  };
  return options;
}

}  // namespace

Application::Application(std::unique_ptr<net::Listener> listener, std::string folder,
                         front::OriginPolicy origins, EventSink events, ApplicationOptions options)
    : listener_(std::move(listener)),
      events_(std::move(events)),
      share_(std::move(folder), withEvents(std::move(options.share), events_)),
      relay_(withEvents(std::move(options.relay), events_)),
      front_(std::move(origins), {.obs = &relay_, .files = &share_}),
      server_([this](net::ResponseWriter& w, const net::Request& r) { front_.ServeHTTP(w, r); },
              bounded(std::move(options.server))) {}

Application::~Application() {
  stop();
}

void Application::start() {
  serving_ = std::thread([this] {
    net::Error ended = server_.serve(*listener_);
    if (!stopping_ && events_) events_(ServingEnded{ended});
    served_.set_value(std::move(ended));
  });
}

void Application::stop() {
  // Long enough for a page to answer a close, short enough not to hold up
  // the end of a session: one that never reads is closed after it.
  constexpr auto kGoodbyeTime = std::chrono::seconds(2);
  if (!stopping_.exchange(true) && serving_.joinable()) {
    listener_->close();
    const net::Deadline by = net::Clock::now() + kGoodbyeTime;
    relay_.goAway();
    share_.goAway(by);
    (void)relay_.waitGone(by);
    (void)share_.waitGone(by);
  }
  server_.close();
  if (serving_.joinable()) serving_.join();
  share_.stop();
}

net::Error Application::wait() const {
  return result_.get();
}

}  // namespace kelvane::app
